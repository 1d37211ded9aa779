#pragma once
// Why a session ends, and what each reason means in one table: the viewer's
// exit code, the status the viewer's window shows and the log line the end
// writes. Every part of either process that ends a session names its reason;
// none picks a code of its own.
#include <array>
#include <cstdint>
#include <string_view>

namespace morvanta {

enum class SessionEndReason {
  ViewerClosed,           // the user closed the viewer's window
  PartnerLeft,            // the server says the partner left
  HostDisconnected,       // the host's user ended it from the banner
  ConnectionLost,         // the session connection disconnected or closed
  ConnectionFailed,       // ICE found no path
  ConnectionNotCreated,   // the peer connection could not be made
  ChannelsNotCreated,     // the viewer's data channels could not be made
  VerificationTimedOut,   // no matching proof within the time-out
  VerificationFailed,     // the partner's proof did not match
  StreamFailed,           // the host's video encoder failed
  ServerError,            // the signalling server reported an error
  ServerGone,             // the signalling connection failed
};

struct SessionEndInfo {
  SessionEndReason reason;
  int32_t exitCode;
  // The viewer's status when this reason ends the session ("" for none).
  std::string_view status;
  // Written whenever this reason is asked for ("" for none; the callers of
  // PartnerLeft and ServerError log their own lines, with the server's text).
  std::string_view logLine;
};

inline constexpr std::array<SessionEndInfo, 12> kSessionEndTable{{
    {SessionEndReason::ViewerClosed, 0, "closed", ""},
    {SessionEndReason::PartnerLeft, 0, "closed", ""},
    {SessionEndReason::HostDisconnected, 0, "closed", "Host disconnected via banner."},
    {SessionEndReason::ConnectionLost, 0, "closed", ""},
    {SessionEndReason::ConnectionFailed, 1, "", "[result] ICE FAILED"},
    {SessionEndReason::ConnectionNotCreated, 1, "", "[pc] could not create the peer connection"},
    {SessionEndReason::ChannelsNotCreated, 1, "", "[pc] could not create the data channels"},
    {SessionEndReason::VerificationTimedOut, 1, "security check failed", "[e2e] verification timed out"},
    {SessionEndReason::VerificationFailed, 1, "security check failed - connection aborted",
     "[e2e] MISMATCH - possible man-in-the-middle, aborting"},
    {SessionEndReason::StreamFailed, 1, "", ""},
    {SessionEndReason::ServerError, 1, "", ""},
    {SessionEndReason::ServerGone, 1, "", ""},
}};

// The reason's row (every reason has one; the table test checks it).
constexpr const SessionEndInfo& SessionEndInfoOf(SessionEndReason reason) {
  for (const SessionEndInfo& info : kSessionEndTable) {
    if (info.reason == reason) return info;
  }
  return kSessionEndTable.front();
}

}  // namespace morvanta
