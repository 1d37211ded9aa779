#pragma once
// Session descriptions of a data-only WebRTC session (RFC 8866, 8839, 8841,
// 8122, 4145), generated and parsed by pure functions. Only what such a
// session needs: one m=application section "UDP/DTLS/SCTP webrtc-datachannel"
// with ICE credentials, the DTLS fingerprint and role, the SCTP port, the
// largest message accepted and ICE candidates.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta::rtc::native {

enum class DtlsSetup { ActPass, Active, Passive };

struct Fingerprint {
  std::string algorithm;      // lower case: "sha-256", "sha-384", "sha-512" or "sha-1"
  std::vector<uint8_t> bytes;  // the digest
};

// What we announce.
struct LocalSession {
  std::string type;  // "offer" or "answer": only the o= version differs
  uint64_t sessionId = 0;
  std::string iceUfrag;
  std::string icePwd;
  std::vector<uint8_t> sha256;  // of our certificate
  DtlsSetup setup = DtlsSetup::ActPass;
  std::string mid = "0";
  uint16_t sctpPort = 5000;
  size_t maxMessageSize = 0;
  std::vector<std::string> candidates;  // "candidate:..." attribute texts
};

// What the partner announces, from the first data section.
struct RemoteSession {
  std::string iceUfrag;
  std::string icePwd;
  std::vector<Fingerprint> fingerprints;  // at least one, of an algorithm we know
  DtlsSetup setup = DtlsSetup::ActPass;
  std::string mid;
  uint16_t sctpPort = 5000;
  // As announced; absent when the section has no such line.
  std::optional<uint64_t> maxMessageSize;
  std::vector<std::string> candidates;  // "candidate:..." attribute texts
  bool endOfCandidates = false;
};

struct SdpParse {
  std::optional<RemoteSession> session;
  std::string error;  // why not, when `session` is empty
};

// CRLF-terminated text.
std::string BuildSessionDescription(const LocalSession& s);
// Lines may end in CRLF or LF. Refuses text without a usable data section,
// missing or malformed ICE credentials, a missing or unreadable fingerprint,
// a setup value outside actpass/active/passive, an unreadable port.
SdpParse ParseSessionDescription(std::string_view sdp);

// "AB:CD:..." (upper case hex bytes separated by colons).
std::string FingerprintText(const std::vector<uint8_t>& bytes);
// The reverse; nullopt unless every byte is two hex digits.
std::optional<std::vector<uint8_t>> ParseFingerprintText(std::string_view text);

// The a=candidate line text for the mid it belongs to; the mid is accepted
// when it is empty or names the data section.
bool CandidateBelongsTo(std::string_view candidateMid, const RemoteSession& s);

}  // namespace morvanta::rtc::native
