/*
 * Builds status-line and prompt texts from IDs, path status, frame rate and reconnect delay. Each
 * ID goes through FormatPeerId, so every caller shows the same wording. RetryingStatus extends
 * OfflineStatus with a seconds count rounded up by RetrySeconds.
 */
#include "session/status_text.h"

#include "core/peer_id.h"

namespace morvanta {

std::string ReadyStatus(std::string_view ownId) {
  return "Ready - waiting for connections (ID " + FormatPeerId(ownId) + ")";
}

std::string RejectedPasswordStatus(std::string_view partnerId) {
  return "Rejected a wrong password from " + FormatPeerId(partnerId);
}

std::string SessionEndedStatus(std::string_view partnerId) {
  return "Ready - session with " + FormatPeerId(partnerId) + " ended";
}

std::string BeingControlledStatus(std::string_view partnerId, std::string_view pathStatus, int32_t fps) {
  std::string text = "Being controlled by " + FormatPeerId(partnerId) + " - ";
  // The "connecting" path ends the text here, with no path name and no fps.
  if (pathStatus == "connecting") return text + "connecting";
  text.append(pathStatus);
  text += " - " + std::to_string(fps) + " fps";
  return text;
}

std::string OfflineStatus(std::string_view serverErrorText, std::string_view closeReason) {
  // A server error text wins over any close reason; "replaced" and "http 429" get their own texts
  // only when it is empty.
  if (!serverErrorText.empty()) return "Server: " + std::string(serverErrorText);
  if (closeReason == "replaced") return "Offline - this ID was opened on another PC or window";
  if (closeReason == "http 429") return "Offline - server rate limit";
  return "Offline";
}

int64_t RetrySeconds(int64_t delayMs) {
  if (delayMs <= 0) return 0;
  // This rounds up: 1 ms gives 1, 1000 ms gives 1 and 1001 ms gives 2; a zero or negative delay
  // gives 0.
  return (delayMs + 999) / 1000;
}

std::string RetryingStatus(std::string_view serverErrorText, std::string_view closeReason, int64_t delayMs) {
  return OfflineStatus(serverErrorText, closeReason) + " - retrying in " + std::to_string(RetrySeconds(delayMs)) +
         " s";
}

std::string OutgoingStatus(std::string_view partnerId, std::string_view status) {
  return "Outgoing to " + FormatPeerId(partnerId) + ": " + std::string(status);
}

std::string OutgoingEndedStatus(bool exitedCleanly, std::string_view lastStatus) {
  if (exitedCleanly) return "Ready - outgoing session closed";
  // lastStatus is shown as it is; an empty one leaves the text ending in ": ".
  return "Ready - outgoing session failed: " + std::string(lastStatus);
}

std::string IncomingPromptText(std::string_view partnerId) {
  return "Partner " + FormatPeerId(partnerId) +
         " entered the correct password and wants to connect to this PC and control it.\n\nAccept?";
}

}  // namespace morvanta
