#pragma once
// The control channel's vocabulary: every text either role sends after the
// verification, in one place. The verification's own text ("auth:") belongs
// to the verifier (verifier.h). Texts are matched whole, prefixes by their
// start; what follows a prefix is the message's argument.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

namespace morvanta::control {

// --- viewer to host ---------------------------------------------------------------
// Send the next picture as a key frame.
inline constexpr std::string_view kKeyFrame = "key";
// The viewer cannot show the video: fall back one step.
inline constexpr std::string_view kDecodeFailure = "decfail";
// The viewer shows lossless stills.
inline constexpr std::string_view kStillSupport = "caps:still";
// + decimal index: stream that monitor of the published list.
inline constexpr std::string_view kMonitorRequest = "mon:";

// --- host to viewer ---------------------------------------------------------------
// + text: what keeps the host from streaming; empty clears it.
inline constexpr std::string_view kHostProblem = "err:";
// + compact JSON {"cur":n,"list":[...]}: the host's monitors.
inline constexpr std::string_view kMonitorList = "mons:";

inline bool HasPrefix(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

inline std::string MonitorRequestText(int32_t index) { return std::string(kMonitorRequest) + std::to_string(index); }
inline std::string HostProblemText(std::string_view problem) {
  return std::string(kHostProblem) + std::string(problem);
}
inline std::string MonitorListText(const Json& document) {
  return std::string(kMonitorList) + DumpCompact(document);
}

}  // namespace morvanta::control
