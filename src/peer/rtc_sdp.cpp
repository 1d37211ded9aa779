// Pure SDP text helpers.
#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "peer/rtc.h"

namespace morvanta::rtc {

// Drops every a=candidate: line and every a=end-of-candidates line wherever they stand. All other
// lines are copied with their own line breaks, so CRLF and LF text keep their form, and a last
// line without a break stays without one.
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
    // The break is trimmed first, so that "a=end-of-candidates\r\n" matches exactly.
    if (text.starts_with("a=candidate:") || text == "a=end-of-candidates") continue;
    out.append(line);
  }
  return out;
}

namespace {

constexpr std::string_view kMaxMessageSizeAttribute = "a=max-message-size:";

// Calls fn(line without its break, line with its break) for each line.
template <class Fn>
void ForEachLine(std::string_view sdp, Fn fn) {
  while (!sdp.empty()) {
    const size_t nl = sdp.find('\n');
    const size_t len = nl == std::string_view::npos ? sdp.size() : nl + 1;
    const std::string_view line = sdp.substr(0, len);
    sdp.remove_prefix(len);
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    fn(text, line);
  }
}

bool IsApplicationSection(std::string_view mediaLine) { return mediaLine.starts_with("m=application "); }

}  // namespace

// Writes "a=max-message-size:<bytes>" as the last line of every m=application section and drops
// any such line those sections already had. Session-level lines and other sections pass through
// unchanged. Each inserted line uses the break style of its section's m= line, with CRLF before
// any m= line is seen.
std::string AnnounceMaxMessageSize(std::string_view sdp, size_t bytes) {
  std::string out;
  out.reserve(sdp.size() + 64);
  const std::string attribute = std::string(kMaxMessageSizeAttribute) + std::to_string(bytes);
  bool inApplication = false;
  std::string lineBreak = "\r\n";
  auto closeSection = [&] {
    if (!inApplication) return;
    // If the text's last line had no break, one is added before the attribute. For example,
    // "...a=mid:0" becomes "...a=mid:0\r\na=max-message-size:N\r\n".
    if (!out.empty() && out.back() != '\n') out += lineBreak;
    out += attribute + lineBreak;
    inApplication = false;
  };
  ForEachLine(sdp, [&](std::string_view text, std::string_view line) {
    if (text.starts_with("m=")) {
      closeSection();
      inApplication = IsApplicationSection(text);
      lineBreak = line.ends_with("\r\n") ? "\r\n" : "\n";
    }
    // Our own value replaces whatever the library wrote.
    if (inApplication && text.starts_with(kMaxMessageSizeAttribute)) return;
    out.append(line);
  });
  closeSection();
  return out;
}

// Reads only the first m=application section, and the first max-message-size line in it that gives
// a value. The result is always capped by kMaxMessageSize.
size_t PartnerMaxMessageSize(std::string_view sdp) {
  // A peer that announces nothing accepts 64 KiB; 0 means no limit of its own.
  constexpr size_t kUnannounced = 65536;
  bool inApplication = false;
  bool seenApplication = false;
  std::optional<size_t> announced;
  ForEachLine(sdp, [&](std::string_view text, std::string_view) {
    if (text.starts_with("m=")) {
      inApplication = IsApplicationSection(text) && !seenApplication;
      seenApplication = seenApplication || inApplication;
      return;
    }
    if (!inApplication || announced || !text.starts_with(kMaxMessageSizeAttribute)) return;
    text.remove_prefix(kMaxMessageSizeAttribute.size());
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value followed by other characters is skipped, so a later line in the section may still
    // supply one.
    if (ec == std::errc() && end == text.data() + text.size()) {
      announced = value;
    } else if (ec == std::errc::result_out_of_range) {
      announced = 0;  // larger than we could ever send
    }
  });
  if (!announced) return std::min(kUnannounced, kMaxMessageSize);
  // A value of 0, whether announced or produced by overflow, means the partner sets no limit, so
  // our own cap applies.
  if (*announced == 0) return kMaxMessageSize;
  return static_cast<size_t>(std::min<uint64_t>(*announced, kMaxMessageSize));
}

// Splits on spaces, tabs and line breaks. The token right after the first "typ" decides the
// result. For example, "... typ srflx raddr ..." gives "srflx". Any other word there, or a "typ"
// with nothing after it, gives "unknown".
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
    // Reset on every token, so "typ" must come directly before the type.
    afterTyp = token == "typ";
  }
  return "unknown";
}

}  // namespace morvanta::rtc
