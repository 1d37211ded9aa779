// Pure SDP text helpers; no libwebrtc here.
#include <algorithm>
#include <string>
#include <string_view>

#include "peer/rtc.h"

namespace morvanta::rtc {

std::string StripCandidates(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  while (!sdp.empty()) {
    const size_t nl = sdp.find('\n');
    const size_t len = nl == std::string_view::npos ? sdp.size() : nl + 1;
    const std::string_view line = sdp.substr(0, len);  // with its line break
    sdp.remove_prefix(len);
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.starts_with("a=candidate:") || text == "a=end-of-candidates") continue;
    out.append(line);
  }
  return out;
}

std::string CandidateTypeOf(std::string_view candidate) {
  // Tokens separated by spaces; the type is the token after "typ".
  bool afterTyp = false;
  while (!candidate.empty()) {
    const size_t start = candidate.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    candidate.remove_prefix(start);
    const size_t end = std::min(candidate.find_first_of(" \t\r\n"), candidate.size());
    const std::string_view token = candidate.substr(0, end);
    candidate.remove_prefix(end);
    if (afterTyp) {
      if (token == "host" || token == "srflx" || token == "prflx" || token == "relay") return std::string(token);
      return "unknown";
    }
    afterTyp = token == "typ";
  }
  return "unknown";
}

}  // namespace morvanta::rtc
