#pragma once
// End-to-end verification: both ends prove over the freshly opened control
// channel that they know the same password key and see the same pair of DTLS
// certificates, and both derive the same six-digit safety code.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "peer/rtc.h"

namespace morvanta {

inline constexpr size_t kVerificationKeySize = 32;

// The session's verification context: the password key with the two nonces of
// the password proof, and the safety code derived from them.
class E2eContext {
 public:
  // Stores key, nh and nv, computes the safety code and clears both verified
  // flags. False (and the context left empty) when the key is not 32 bytes.
  bool Set(std::span<const uint8_t> key, std::string_view hostNonce, std::string_view viewerNonce);
  // Overwrites the key with zeros, empties everything and clears both flags.
  void Wipe();

  // HMAC-SHA256 with the key over "KVX1|purpose|role|hostFp|viewerFp|nh|nv" as
  // 64 lowercase hex digits; empty when no key is set (nothing can be proven
  // without one, so an empty result never matches a proof).
  std::string ChannelMac(std::string_view purpose, std::string_view role, std::string_view hostFingerprint,
                         std::string_view viewerFingerprint) const;
  std::string SafetyCode() const;
  bool HasHostNonce() const;

  // The control-channel check passed for the current session.
  std::atomic<bool> peerVerified{false};
  // The files connection's own check passed.
  std::atomic<bool> filesVerified{false};

 private:
  // Wipes the key and empties everything; the caller holds mutex_.
  void ClearLocked();

  mutable std::mutex mutex_;
  std::vector<uint8_t> key_;
  std::string hostNonce_;
  std::string viewerNonce_;
  std::string safetyCode_;
};

// The MAC of ChannelMac with the inputs given explicitly.
std::string ChannelMacWithKey(std::span<const uint8_t> key, std::string_view purpose, std::string_view role,
                              std::string_view hostFingerprint, std::string_view viewerFingerprint,
                              std::string_view hostNonce, std::string_view viewerNonce);

// Two groups of three digits, "042 917": HMAC-SHA256 with the key over
// "KVX1|code|nh|nv", its first 8 hex digits as a number, modulo 1000000.
std::string SafetyCode(std::span<const uint8_t> key, std::string_view hostNonce, std::string_view viewerNonce);
// The code for n (0 <= n < 1000000).
std::string FormatSafetyCode(uint32_t n);

// The text after "a=fingerprint:" up to the end of its line, in upper case;
// empty without a description, for an SDP of 13 characters or fewer, or when
// there is no such line.
std::string DtlsFingerprint(const std::optional<rtc::Description>& description);
std::string DtlsFingerprintOfSdp(std::string_view sdp);

// True when the proof matches: both non-empty, same length, and equal in every
// byte (compared over the whole length, without stopping early).
bool ProofMatches(std::string_view proof, std::string_view expected);

}  // namespace morvanta
