/*
 * Builds the text of a data-only session description from a LocalSession, and parses a partner's
 * description into a RemoteSession. Parsing walks the text one line at a time through a small
 * state machine. Attributes before any m= line go into a session-level Shared, and attributes of
 * the first data section go into a section-level Shared. Every other section is skipped. At the
 * end, section values win over session values for ICE credentials, setup and fingerprints. The
 * fingerprint helpers convert between digest bytes and colon-separated hex, both when building and
 * when parsing.
 */
#include "peer/rtc_native_sdp.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace morvanta::rtc::native {
namespace {

// Bounds on what a partner may send us; real descriptions are a few KiB.
constexpr size_t kMaxSdpBytes = 64 * 1024;
// Caps the candidate lines in our section. One more line makes the whole parse fail; extra lines
// are not silently dropped.
constexpr size_t kMaxCandidates = 64;

constexpr std::string_view kProto = "UDP/DTLS/SCTP";
constexpr std::string_view kFormat = "webrtc-datachannel";
constexpr std::string_view kLegacyProto = "DTLS/SCTP";

// ActPass, and any value outside the three enumerators, falls through to "actpass".
const char* SetupName(DtlsSetup s) {
  switch (s) {
    case DtlsSetup::Active:
      return "active";
    case DtlsSetup::Passive:
      return "passive";
    case DtlsSetup::ActPass:
      break;
  }
  return "actpass";
}

// Splits only on spaces. Runs of spaces produce no empty words, and tabs stay inside a word. For
// example, " a  b" gives {"a", "b"}.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const size_t end = std::min(text.find(' '), text.size());
    out.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return out;
}

// ASCII only. "SHA-256" becomes "sha-256", the spelling that DigestSize and the stored Fingerprint
// use.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ice-char = ALPHA / DIGIT / "+" / "/" (RFC 8839), with the lengths it allows.
bool IsIceText(std::string_view s, size_t minLen) {
  // Both credentials share the upper bound of 256. The callers pass a minimum of 4 for ufrag and
  // 22 for pwd.
  if (s.size() < minLen || s.size() > 256) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

// Expects the lower-cased name. Returns 0 for an algorithm it does not know, and the parser then
// skips that fingerprint line.
size_t DigestSize(std::string_view algorithm) {
  if (algorithm == "sha-1") return 20;
  if (algorithm == "sha-256") return 32;
  if (algorithm == "sha-384") return 48;
  if (algorithm == "sha-512") return 64;
  return 0;
}

// The whole text must be digits that fit in T. For example, "5000" gives 5000, while "70000" as
// uint16_t (out of range), "50x" and "-1" all give nullopt.
template <class T>
std::optional<T> Number(std::string_view s) {
  T value{};
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Attributes that may stand at session level and be overridden per section.
struct Shared {
  std::optional<std::string> ufrag, pwd;
  std::optional<DtlsSetup> setup;
  std::vector<Fingerprint> fingerprints;
  // Set by every well-formed fingerprint line, even one of an unknown algorithm. A level that saw
  // one can therefore replace the other level's list with an empty one.
  bool fingerprintSeen = false;
};

SdpParse Fail(std::string why) { return SdpParse{std::nullopt, std::move(why)}; }

}  // namespace

// Two upper-case hex digits per byte, with ':' between them. For example, {0xAB, 0x01} gives
// "AB:01", and an empty vector gives "".
std::string FingerprintText(const std::vector<uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ':';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// Reads three characters per byte: two hex digits, then ':' unless the text ends there. "AB:CD"
// gives {0xAB, 0xCD}, while "AB:", "A" and "AB-CD" give nullopt. Either case of hex is accepted.
std::optional<std::vector<uint8_t>> ParseFingerprintText(std::string_view text) {
  std::vector<uint8_t> out;
  if (text.empty()) return std::nullopt;
  for (size_t i = 0;; i += 3) {
    if (i + 2 > text.size()) return std::nullopt;
    const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    if (i + 2 == text.size()) return out;
    if (text[i + 2] != ':') return std::nullopt;
  }
}

// Emits exactly one m=application section and always a sha-256 fingerprint. Each candidate text is
// prefixed with "a=", so it must already start with "candidate:".
std::string BuildSessionDescription(const LocalSession& s) {
  std::string out;
  auto line = [&](std::string_view text) {
    out.append(text);
    out.append("\r\n");
  };
  line("v=0");
  // The version goes up with each description a session sends (RFC 8866 5.2).
  line("o=- " + std::to_string(s.sessionId) + (s.type == "answer" ? " 2" : " 1") + " IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  line("a=group:BUNDLE " + s.mid);
  line("a=msid-semantic: WMS");
  line(std::string("m=application 9 ") + std::string(kProto) + " " + std::string(kFormat));
  line("c=IN IP4 0.0.0.0");
  line("a=ice-ufrag:" + s.iceUfrag);
  line("a=ice-pwd:" + s.icePwd);
  line("a=ice-options:trickle");
  line("a=fingerprint:sha-256 " + FingerprintText(s.sha256));
  line(std::string("a=setup:") + SetupName(s.setup));
  line("a=mid:" + s.mid);
  line("a=sctp-port:" + std::to_string(s.sctpPort));
  line("a=max-message-size:" + std::to_string(s.maxMessageSize));
  for (const auto& c : s.candidates) line("a=" + c);
  return out;
}

SdpParse ParseSessionDescription(std::string_view sdp) {
  // Checked before any work, so an oversized text costs nothing to refuse.
  if (sdp.size() > kMaxSdpBytes) return Fail("description too large");
  Shared session, media;
  RemoteSession out;
  // Session covers the lines before the first m=. Ours is the first data section. Other is a
  // non-data section met before it. AfterOurs is everything following our section.
  enum class Where { Session, Ours, Other, AfterOurs } where = Where::Session;
  bool first = true;
  while (!sdp.empty()) {
    const size_t nl = sdp.find('\n');
    std::string_view text = sdp.substr(0, nl);
    // Without a final newline, the last line consumes the rest of the text.
    sdp.remove_prefix(nl == std::string_view::npos ? sdp.size() : nl + 1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.empty()) continue;
    // Holds for every non-empty line, even one inside a section that is otherwise skipped.
    if (text.size() < 2 || text[1] != '=') return Fail("malformed line");
    if (first) {
      if (text != "v=0") return Fail("no v=0 line first");
      first = false;
      continue;
    }
    if (text[0] == 'm') {
      // The next m= line ends our section. Every later line is ignored, including any further data
      // section.
      if (where == Where::Ours) {
        where = Where::AfterOurs;
        continue;
      }
      if (where == Where::AfterOurs) continue;
      const auto words = Words(text.substr(2));
      const bool data = words.size() == 4 && words[0] == "application" && words[2] == kProto && words[3] == kFormat;
      // The older form that some peers still offer: "DTLS/SCTP <sctp port>"
      // (with a=sctpmap).
      const bool legacy = words.size() == 4 && words[0] == "application" && words[2] == kLegacyProto &&
                          !words[3].empty() && words[3].find_first_not_of("0123456789") == std::string_view::npos;
      // A port of 0 in the m= line means the partner refused the section, so this fails rather
      // than skipping to another section.
      if ((data || legacy) && words[1] == "0") return Fail("data section rejected (port 0)");
      if (legacy) {
        // In the legacy form the port comes from the m= line. A later a=sctp-port line in the same
        // section overrides it.
        const uint16_t port = Number<uint16_t>(words[3]).value_or(0);
        if (port == 0) return Fail("malformed sctp port");
        out.sctpPort = port;
      }
      where = data || legacy ? Where::Ours : Where::Other;
      continue;
    }
    // Lines other than a= (for example c= or o=) carry nothing this parser uses.
    if (text[0] != 'a' || where == Where::Other || where == Where::AfterOurs) continue;
    const std::string_view attr = text.substr(2);
    const size_t colon = attr.find(':');
    const std::string_view name = attr.substr(0, colon);
    // A bare name with no colon gets an empty value. "a=setup", for example, then fails as an
    // unusable setup value.
    const std::string_view value = colon == std::string_view::npos ? std::string_view() : attr.substr(colon + 1);
    Shared& level = where == Where::Session ? session : media;
    if (name == "ice-ufrag") {
      if (!IsIceText(value, 4)) return Fail("malformed ice-ufrag");
      level.ufrag = std::string(value);
    } else if (name == "ice-pwd") {
      if (!IsIceText(value, 22)) return Fail("malformed ice-pwd");
      level.pwd = std::string(value);
    } else if (name == "setup") {
      if (value == "actpass") {
        level.setup = DtlsSetup::ActPass;
      } else if (value == "active") {
        level.setup = DtlsSetup::Active;
      } else if (value == "passive") {
        level.setup = DtlsSetup::Passive;
      } else {
        return Fail("unusable setup value");
      }
    } else if (name == "fingerprint") {
      const auto words = Words(value);
      if (words.size() != 2) return Fail("malformed fingerprint");
      level.fingerprintSeen = true;
      const std::string algorithm = Lower(words[0]);
      const size_t size = DigestSize(algorithm);
      // The line still marks fingerprintSeen for this level.
      if (size == 0) continue;  // an algorithm we do not know; another line may have one we do
      auto bytes = ParseFingerprintText(words[1]);
      // The digest length must match the algorithm. For example, sha-256 needs 32 bytes, which is
      // 95 characters of hex and colons.
      if (!bytes || bytes->size() != size) return Fail("malformed fingerprint");
      level.fingerprints.push_back(Fingerprint{algorithm, std::move(*bytes)});
    } else if (where == Where::Ours && name == "mid") {
      if (value.empty() || value.size() > 32) return Fail("malformed mid");
      out.mid = std::string(value);
    } else if (where == Where::Ours && name == "sctp-port") {
      auto port = Number<uint16_t>(value);
      if (!port || *port == 0) return Fail("malformed sctp-port");
      out.sctpPort = *port;
    } else if (where == Where::Ours && name == "max-message-size") {
      // A value that does not parse as a whole is skipped, and maxMessageSize stays absent.
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (!value.empty() && end == value.data() + value.size()) {
        if (ec == std::errc()) out.maxMessageSize = v;
        // Larger than we could ever send: no limit for us.
        if (ec == std::errc::result_out_of_range) out.maxMessageSize = std::numeric_limits<uint64_t>::max();
      }
    } else if (where == Where::Ours && name == "candidate") {
      if (out.candidates.size() >= kMaxCandidates) return Fail("too many candidates");
      // Keeps the whole attribute text, including the "candidate:" prefix.
      out.candidates.emplace_back(attr);
    } else if (where == Where::Ours && attr == "end-of-candidates") {
      out.endOfCandidates = true;
    }
  }
  // Still true here only when the text had no non-empty line.
  if (first) return Fail("empty description");
  if (where == Where::Session || where == Where::Other) return Fail("no data section");
  // Returns the section's optional when it is set, otherwise the session's.
  auto pick = [](auto& m, auto& s) { return m ? m : s; };
  const auto ufrag = pick(media.ufrag, session.ufrag);
  const auto pwd = pick(media.pwd, session.pwd);
  if (!ufrag || !pwd) return Fail("no ICE credentials");
  out.iceUfrag = *ufrag;
  out.icePwd = *pwd;
  out.setup = pick(media.setup, session.setup).value_or(DtlsSetup::ActPass);
  // Fingerprints of the section replace those of the session.
  out.fingerprints = media.fingerprintSeen ? media.fingerprints : session.fingerprints;
  // For example, a section whose only fingerprint is of an unknown algorithm fails here, even when
  // the session level carries a sha-256 one.
  if (out.fingerprints.empty()) return Fail("no fingerprint of a known algorithm");
  return SdpParse{std::move(out), {}};
}

// Also accepts "0" when the partner announced no mid, "0" being the mid that
// BuildSessionDescription uses by default.
bool CandidateBelongsTo(std::string_view candidateMid, const RemoteSession& s) {
  return candidateMid.empty() || candidateMid == s.mid || (s.mid.empty() && candidateMid == "0");
}

}  // namespace morvanta::rtc::native
