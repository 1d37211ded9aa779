#pragma once
// Session passwords and the proof of knowing one. The password never travels:
// both sides derive a key from it and prove knowledge of that key with an HMAC
// over nonces from both sides.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace morvanta {

// Lower-case letters without i, l and o; digits without 0 and 1.
inline constexpr char kPasswordAlphabet[] = "abcdefghjkmnpqrstuvwxyz23456789";
inline constexpr size_t kPasswordKeySize = 32;
inline constexpr uint32_t kPasswordKeyIterations = 200000;

// A fresh password in the form xxxx-xxxx-xxxx from the system random
// generator. Empty when the generator fails: an empty password never yields
// a usable key (see KeyForCurrentPassword).
std::string GeneratePassword();

// Keeps ASCII letters (lower-cased) and digits; drops every other byte.
std::string NormalizePassword(std::string_view text);

// PBKDF2-HMAC-SHA-256 of the normalised password, salt "KVX1:" + host ID,
// 200000 iterations, 32 bytes. When the derivation fails the result is a fresh
// random key (so two failed derivations never agree), or empty when even the
// random generator fails; ComputeProof turns an empty key into a proof that
// never matches.
std::string DerivePasswordKey(std::string_view password, std::string_view hostId);

// `byteCount` random bytes as lowercase hex; empty when the generator fails.
std::string RandomHex(size_t byteCount);

// HMAC-SHA-256(key, "KVX1|pre|" host "|" viewer "|" nh "|" nv) as 64 lowercase
// hex characters. Empty when the key is not 32 bytes or the HMAC fails.
std::string ComputeProof(std::string_view key, std::string_view hostId, std::string_view viewerId,
                         std::string_view nh, std::string_view nv);

// True when the proofs differ. Equal lengths are compared over every byte.
// An empty proof differs from everything, itself included: it only comes from
// a failed computation or a peer that sent nothing.
bool ProofsDiffer(std::string_view a, std::string_view b);

namespace detail {
// The derivation with the key function passed in, so that the failure path
// can be exercised. `kdf` fills `out` and returns false on failure.
using PasswordKdf = bool (*)(std::string_view password, std::string_view salt, uint32_t iterations,
                             std::span<uint8_t> out);
std::string DerivePasswordKeyWith(PasswordKdf kdf, std::string_view password, std::string_view hostId);
}  // namespace detail

}  // namespace morvanta
