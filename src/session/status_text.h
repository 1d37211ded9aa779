#pragma once
// The texts of the main window's status line that are built from data. Pure
// functions, so the app run, the session controller and the launcher all show
// exactly the same wording.
#include <cstdint>
#include <string>
#include <string_view>

namespace morvanta {

inline constexpr const char kStatusStarting[] = "Starting...";
inline constexpr const char kStatusConnecting[] = "Connecting to Morvanta server...";
inline constexpr const char kStatusIdCopied[] = "ID copied";
inline constexpr const char kStatusPasswordCopied[] = "Password copied";
inline constexpr const char kStatusNoNewPasswordInSession[] = "Can't change the password during a session";
inline constexpr const char kStatusNewPasswordSet[] = "New password set";
inline constexpr const char kStatusPartnerLeftBeforeAnswer[] = "Partner left before the request was answered";

// "Ready - waiting for connections (ID 123 456 789)"
std::string ReadyStatus(std::string_view ownId);
// "Rejected a wrong password from 123 456 789"
std::string RejectedPasswordStatus(std::string_view partnerId);
// "Ready - session with 123 456 789 ended"
std::string SessionEndedStatus(std::string_view partnerId);

// The one-second status of an incoming session: "Being controlled by
// 123 456 789 - connecting" while no network path is selected, else
// "Being controlled by 123 456 789 - DIRECT - 30 fps".
std::string BeingControlledStatus(std::string_view partnerId, std::string_view pathStatus, int32_t fps);

// The first part of the status after the signalling socket closed: the
// server's last error when there is one, else a text chosen by the close
// reason ("replaced", "http 429", anything else).
std::string OfflineStatus(std::string_view serverErrorText, std::string_view closeReason);
// Whole seconds shown for a reconnect delay: rounded up.
int64_t RetrySeconds(int64_t delayMs);
// OfflineStatus(...) + " - retrying in " + RetrySeconds(delayMs) + " s".
std::string RetryingStatus(std::string_view serverErrorText, std::string_view closeReason, int64_t delayMs);

// Outgoing sessions: "Outgoing to 123 456 789: " + status, and
// "Ready - outgoing session closed" / "Ready - outgoing session failed: " + last status.
std::string OutgoingStatus(std::string_view partnerId, std::string_view status);
std::string OutgoingEndedStatus(bool exitedCleanly, std::string_view lastStatus);

// "Partner 123 456 789 entered the correct password and wants to connect to
// this PC and control it.\n\nAccept?"
std::string IncomingPromptText(std::string_view partnerId);

}  // namespace morvanta
