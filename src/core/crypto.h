#pragma once
// Cryptographic primitives on OpenSSL's libcrypto. Every call reports failure
// instead of throwing; callers must not use outputs of a failed call.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta {

using Sha256Digest = std::array<uint8_t, 32>;

// Fills `out` from the system's random generator.
bool RandomBytes(std::span<uint8_t> out);

// Streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  bool Update(std::span<const uint8_t> data);
  bool Update(std::string_view data);
  // Ends the hash; the object must not be updated afterwards.
  std::optional<Sha256Digest> Final();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::optional<Sha256Digest> Sha256Of(std::span<const uint8_t> data);
std::optional<Sha256Digest> Sha256Of(std::string_view data);
// Reads the file in 1 MiB blocks.
std::optional<Sha256Digest> Sha256File(const std::filesystem::path& path);

std::optional<Sha256Digest> HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
std::optional<Sha256Digest> HmacSha256(std::string_view key, std::string_view data);

// PBKDF2 with HMAC-SHA-256.
bool Pbkdf2HmacSha256(std::string_view password, std::string_view salt, uint32_t iterations,
                      std::span<uint8_t> out);

// HKDF with SHA-256 (extract and expand).
bool HkdfSha256(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::string_view info,
                std::span<uint8_t> out);

// AES-256-GCM. Seal returns ciphertext followed by the 16-byte tag.
std::optional<std::vector<uint8_t>> Aes256GcmSeal(std::span<const uint8_t, 32> key,
                                                  std::span<const uint8_t, 12> nonce,
                                                  std::span<const uint8_t> plaintext);
std::optional<std::vector<uint8_t>> Aes256GcmOpen(std::span<const uint8_t, 32> key,
                                                  std::span<const uint8_t, 12> nonce,
                                                  std::span<const uint8_t> sealed);

// True when a and b differ. Visits every byte when the lengths are equal, so
// the time taken does not depend on where the inputs differ.
bool ConstantTimeDiffer(std::string_view a, std::string_view b);

// Overwrites secret buffers with zeros in a way the compiler keeps.
void SecureZero(void* data, size_t size);
void SecureWipe(std::string& s);
void SecureWipe(std::vector<uint8_t>& v);
void SecureWipe(std::u16string& s);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace morvanta
