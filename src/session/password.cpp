#include "session/password.h"

#include <array>

#include "core/crypto.h"
#include "core/hex.h"

namespace morvanta {

namespace {
constexpr size_t kAlphabetSize = sizeof(kPasswordAlphabet) - 1;  // 31
// The largest multiple of 31 that fits a byte: bytes at or above it are drawn
// again so that every character is equally likely.
constexpr unsigned kRejectFrom = 256 / kAlphabetSize * kAlphabetSize;  // 248
static_assert(kAlphabetSize == 31 && kRejectFrom == 248);

constexpr size_t kPasswordLength = 14;
// Draws are bounded so that a broken generator cannot hang the caller; the
// chance of rejecting this many good bytes in a row is negligible.
constexpr int kMaxDraws = 4096;
}  // namespace

std::string GeneratePassword() {
  std::string out;
  out.reserve(kPasswordLength);
  int draws = 0;
  while (out.size() < kPasswordLength) {
    if (out.size() == 4 || out.size() == 9) {
      out.push_back('-');
      continue;
    }
    uint8_t byte = 0;
    if (++draws > kMaxDraws || !RandomBytes(std::span<uint8_t>(&byte, 1))) {
      SecureWipe(out);
      return {};
    }
    if (byte < kRejectFrom) out.push_back(kPasswordAlphabet[byte % kAlphabetSize]);
  }
  return out;
}

std::string NormalizePassword(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  return out;
}

namespace detail {
std::string DerivePasswordKeyWith(PasswordKdf kdf, std::string_view password, std::string_view hostId) {
  std::string normalized = NormalizePassword(password);
  std::string salt = "KVX1:";
  salt.append(hostId);
  std::array<uint8_t, kPasswordKeySize> work{};
  bool ok = kdf(normalized, salt, kPasswordKeyIterations, work);
  SecureWipe(normalized);
  if (!ok) {
    // A key nobody else can hold: proofs made with it never match.
    ok = RandomBytes(work);
  }
  std::string key;
  if (ok) key.assign(reinterpret_cast<const char*>(work.data()), work.size());
  SecureZero(work.data(), work.size());
  return key;
}
}  // namespace detail

std::string DerivePasswordKey(std::string_view password, std::string_view hostId) {
  return detail::DerivePasswordKeyWith(&Pbkdf2HmacSha256, password, hostId);
}

std::string RandomHex(size_t byteCount) {
  std::vector<uint8_t> bytes(byteCount);
  if (!RandomBytes(bytes)) return {};
  return ToHex(bytes);
}

std::string ComputeProof(std::string_view key, std::string_view hostId, std::string_view viewerId,
                         std::string_view nh, std::string_view nv) {
  if (key.size() != kPasswordKeySize) return {};
  std::string message = "KVX1|pre|";
  message.append(hostId).append("|").append(viewerId).append("|").append(nh).append("|").append(nv);
  auto mac = HmacSha256(key, message);
  if (!mac) return {};
  return ToHex(*mac);
}

bool ProofsDiffer(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return true;
  return ConstantTimeDiffer(a, b);
}

}  // namespace morvanta
