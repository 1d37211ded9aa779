// Stand-ins for the adapter's pure SDP helpers, so the session link's tests
// link before the adapter exists. Weak: the adapter's own definitions win.
#include <string>
#include <string_view>

#include "peer/rtc.h"

namespace morvanta::rtc {

__attribute__((weak)) std::string StripCandidates(std::string_view sdp) {
  std::string out;
  size_t at = 0;
  while (at < sdp.size()) {
    size_t end = sdp.find('\n', at);
    end = end == std::string_view::npos ? sdp.size() : end + 1;
    std::string_view line = sdp.substr(at, end - at);
    if (line.substr(0, 12) != "a=candidate:" && line.substr(0, 19) != "a=end-of-candidates") out.append(line);
    at = end;
  }
  return out;
}

__attribute__((weak)) std::string CandidateTypeOf(std::string_view candidate) {
  size_t at = candidate.find(" typ ");
  if (at == std::string_view::npos) return "unknown";
  at += 5;
  size_t end = candidate.find(' ', at);
  return std::string(candidate.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

}  // namespace morvanta::rtc
