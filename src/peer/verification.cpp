/*
 * Holds the session's verification secret and derives values from it. E2eContext keeps the 32-byte
 * key and both nonces under one mutex and computes the safety code once, in Set. ChannelMac and
 * SafetyCode run HMAC-SHA256 under that key over fields joined with '|'. DtlsFingerprintOfSdp
 * extracts the certificate fingerprint that ChannelMac takes for each side. ProofMatches compares
 * a received proof with the expected one.
 */
#include "peer/verification.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "core/crypto.h"
#include "core/hex.h"

namespace morvanta {

bool E2eContext::Set(std::span<const uint8_t> key, std::string_view hostNonce, std::string_view viewerNonce) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Clearing comes first, so a key of the wrong size still leaves the context empty and both
  // verified flags false.
  ClearLocked();
  if (key.size() != kVerificationKeySize) return false;
  key_.assign(key.begin(), key.end());
  hostNonce_ = hostNonce;
  viewerNonce_ = viewerNonce;
  safetyCode_ = morvanta::SafetyCode(key_, hostNonce_, viewerNonce_);
  return true;
}

void E2eContext::Wipe() {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearLocked();
}

// Callers hold mutex_. The key bytes are wiped before the vector is cleared, so they do not remain
// in its buffer.
void E2eContext::ClearLocked() {
  SecureWipe(key_);
  key_.clear();
  hostNonce_.clear();
  viewerNonce_.clear();
  safetyCode_.clear();
  peerVerified = false;
  filesVerified = false;
}

std::string E2eContext::ChannelMac(std::string_view purpose, std::string_view role, std::string_view hostFingerprint,
                                   std::string_view viewerFingerprint) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // With no key set, this returns an empty string rather than a MAC.
  if (key_.size() != kVerificationKeySize) return {};
  return ChannelMacWithKey(key_, purpose, role, hostFingerprint, viewerFingerprint, hostNonce_, viewerNonce_);
}

std::string E2eContext::SafetyCode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return safetyCode_;
}

bool E2eContext::HasHostNonce() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !hostNonce_.empty();
}

// Returns an empty string if HMAC fails, otherwise the MAC as hex. Each field is followed by '|'
// except viewerNonce, which ends the text.
std::string ChannelMacWithKey(std::span<const uint8_t> key, std::string_view purpose, std::string_view role,
                              std::string_view hostFingerprint, std::string_view viewerFingerprint,
                              std::string_view hostNonce, std::string_view viewerNonce) {
  std::string text = "KVX1|";
  for (std::string_view part : {purpose, role, hostFingerprint, viewerFingerprint, hostNonce}) {
    text.append(part);
    text.push_back('|');
  }
  text.append(viewerNonce);
  auto mac = HmacSha256(key, AsBytes(text));
  if (!mac) return {};
  return ToHex(*mac);
}

// Prints the low six decimal digits as two zero-padded groups. For example, 123456 gives "123 456"
// and 7005 gives "007 005".
std::string FormatSafetyCode(uint32_t n) {
  char out[16];
  std::snprintf(out, sizeof out, "%03lu %03lu", static_cast<unsigned long>(n / 1000 % 1000),
                static_cast<unsigned long>(n % 1000));
  return out;
}

std::string SafetyCode(std::span<const uint8_t> key, std::string_view hostNonce, std::string_view viewerNonce) {
  std::string text = "KVX1|code|";
  text.append(hostNonce);
  text.push_back('|');
  text.append(viewerNonce);
  auto mac = HmacSha256(key, AsBytes(text));
  if (!mac) return {};
  // The first four MAC bytes are read big-endian, and the value modulo 1000000 gives six digits.
  const uint32_t v = static_cast<uint32_t>((*mac)[0]) << 24 | static_cast<uint32_t>((*mac)[1]) << 16 |
                     static_cast<uint32_t>((*mac)[2]) << 8 | static_cast<uint32_t>((*mac)[3]);
  return FormatSafetyCode(v % 1000000);
}

std::string DtlsFingerprintOfSdp(std::string_view sdp) {
  constexpr std::string_view kPrefix = "a=fingerprint:";
  // An SDP this short cannot contain the 14-character prefix.
  if (sdp.size() <= 13) return {};
  // Every line that starts with the attribute must name the same certificate:
  // a description that carries two different ones could show the check one
  // certificate while the DTLS handshake uses the other.
  std::string found;
  bool any = false;
  size_t lineStart = 0;
  while (lineStart < sdp.size()) {
    size_t lineEnd = sdp.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = sdp.size();
    std::string_view line = sdp.substr(lineStart, lineEnd - lineStart);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, kPrefix.size()) == kPrefix) {
      std::string fp(line.substr(kPrefix.size()));
      // Upper-casing makes the comparison ignore hex case. It also means no fingerprint or two
      // conflicting ones both yield an empty string.
      for (char& c : fp) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (!any) {
        found = std::move(fp);
        any = true;
      } else if (fp != found) {
        return {};
      }
    }
    lineStart = lineEnd + 1;
  }
  return found;
}

std::string DtlsFingerprint(const std::optional<rtc::Description>& description) {
  if (!description) return {};
  return DtlsFingerprintOfSdp(description->sdp);
}

bool ProofMatches(std::string_view proof, std::string_view expected) {
  // The length is checked before the constant-time comparison.
  if (proof.empty() || expected.empty() || proof.size() != expected.size()) return false;
  return !ConstantTimeDiffer(proof, expected);
}

}  // namespace morvanta
