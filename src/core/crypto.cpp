/*
 * Wraps libcrypto hashing, HMAC, key derivation, AES-256-GCM and random bytes behind calls that
 * return false or std::nullopt on failure. Library contexts are held by unique_ptr with the
 * deleters below, so every early return frees them. Sizes passed to libcrypto as int are checked
 * against INT_MAX first where the code does so. Sha256 keeps an ok flag that latches the first
 * failure and is cleared by Final.
 */
#include "core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <climits>
#include <fstream>

namespace morvanta {

namespace {
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
}  // namespace

bool RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return true;
  // RAND_bytes takes an int length, so larger requests are refused rather than truncated.
  if (out.size() > INT_MAX) return false;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

struct Sha256::Ctx {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md;
  bool ok = false;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md.reset(EVP_MD_CTX_new());
  // A failed allocation or init leaves ok false, so every later Update and Final fails.
  ctx_->ok = ctx_->md && EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) == 1;
}
Sha256::~Sha256() = default;

bool Sha256::Update(std::span<const uint8_t> data) {
  if (!ctx_->ok) return false;
  if (data.empty()) return true;
  // Once an update fails, ok stays false and the digest can no longer be produced.
  ctx_->ok = EVP_DigestUpdate(ctx_->md.get(), data.data(), data.size()) == 1;
  return ctx_->ok;
}

bool Sha256::Update(std::string_view data) { return Update(AsBytes(data)); }

std::optional<Sha256Digest> Sha256::Final() {
  if (!ctx_->ok) return std::nullopt;
  Sha256Digest d{};
  unsigned int len = 0;
  // Cleared before finishing so a second Final, or an Update after it, fails instead of reusing a
  // finished context.
  ctx_->ok = false;
  if (EVP_DigestFinal_ex(ctx_->md.get(), d.data(), &len) != 1 || len != d.size()) return std::nullopt;
  return d;
}

std::optional<Sha256Digest> Sha256Of(std::span<const uint8_t> data) {
  Sha256 h;
  // The result of Update need not be checked here: a failure leaves ok false and Final then
  // returns std::nullopt.
  h.Update(data);
  return h.Final();
}

std::optional<Sha256Digest> Sha256Of(std::string_view data) { return Sha256Of(AsBytes(data)); }

std::optional<Sha256Digest> Sha256File(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Sha256 h;
  std::vector<char> block(1 << 20);
  // The last read hits end of file with a partial block; gcount still reports those bytes, so they
  // are hashed before the loop ends.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    std::streamsize got = in.gcount();
    if (got > 0 && !h.Update(std::string_view(block.data(), static_cast<size_t>(got)))) return std::nullopt;
  }
  // End of file only sets eof and fail; bad marks a real read error, which must not yield a
  // digest.
  if (in.bad()) return std::nullopt;
  return h.Final();
}

std::optional<Sha256Digest> HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Sha256Digest d{};
  unsigned int len = 0;
  static const uint8_t kEmpty = 0;
  if (key.size() > INT_MAX) return std::nullopt;
  // An empty span may have a null data pointer, so a static byte stands in while the length passed
  // stays zero.
  const uint8_t* k = key.empty() ? &kEmpty : key.data();
  const uint8_t* m = data.empty() ? &kEmpty : data.data();
  if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), m, data.size(), d.data(), &len) || len != d.size())
    return std::nullopt;
  return d;
}

std::optional<Sha256Digest> HmacSha256(std::string_view key, std::string_view data) {
  return HmacSha256(AsBytes(key), AsBytes(data));
}

bool Pbkdf2HmacSha256(std::string_view password, std::string_view salt, uint32_t iterations,
                      std::span<uint8_t> out) {
  if (iterations == 0 || iterations > INT_MAX || out.size() > INT_MAX || password.size() > INT_MAX ||
      salt.size() > INT_MAX)
    return false;
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                           static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out.size()),
                           out.data()) == 1;
}

bool HkdfSha256(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::string_view info,
                std::span<uint8_t> out) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  if (!ctx) return false;
  // Gives the salt a non-null pointer when salt is empty; the length passed is still zero.
  static const uint8_t kZero = 0;
  size_t outLen = out.size();
  return EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.empty() ? &kZero : salt.data(),
                                     static_cast<int>(salt.size())) == 1 &&
         EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), key.data(), static_cast<int>(key.size())) == 1 &&
         EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const uint8_t*>(info.data()),
                                     static_cast<int>(info.size())) == 1 &&
         EVP_PKEY_derive(ctx.get(), out.data(), &outLen) == 1 && outLen == out.size();
}

std::optional<std::vector<uint8_t>> Aes256GcmSeal(std::span<const uint8_t, 32> key,
                                                  std::span<const uint8_t, 12> nonce,
                                                  std::span<const uint8_t> plaintext) {
  if (plaintext.size() > INT_MAX - 32) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  // Room for the ciphertext, which is as long as the plaintext in GCM, plus the 16-byte tag.
  // Example: 5 bytes in, 21 out, tag in bytes 5..20.
  std::vector<uint8_t> out(plaintext.size() + 16);
  int len = 0, fin = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) return std::nullopt;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return std::nullopt;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) return std::nullopt;
  // GCM is a stream mode, so all ciphertext must come out of Update and Final together.
  if (static_cast<size_t>(len + fin) != plaintext.size()) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) != 1)
    return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> Aes256GcmOpen(std::span<const uint8_t, 32> key,
                                                  std::span<const uint8_t, 12> nonce,
                                                  std::span<const uint8_t> sealed) {
  if (sealed.size() < 16 || sealed.size() > INT_MAX) return std::nullopt;
  size_t textLen = sealed.size() - 16;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  // Sized with 16 spare bytes so the final call has room to write into.
  std::vector<uint8_t> out(textLen + 16);
  int len = 0, fin = 0;
  std::array<uint8_t, 16> tag{};
  // The tag is the last 16 bytes of sealed; only the bytes before it are decrypted.
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(textLen), sealed.end(), tag.begin());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) return std::nullopt;
  if (textLen > 0 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(textLen)) != 1)
    return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) return std::nullopt;
  // Final fails when the tag does not match; the bytes already decrypted are wiped so
  // unauthenticated plaintext is not left in memory.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) {
    SecureWipe(out);
    return std::nullopt;
  }
  // Drops the spare 16 bytes, leaving exactly the plaintext.
  out.resize(textLen);
  return out;
}

bool ConstantTimeDiffer(std::string_view a, std::string_view b) {
  // Unequal lengths return at once, so only the contents, not the length, are compared in constant
  // time.
  if (a.size() != b.size()) return true;
  // volatile keeps the compiler from ending the loop early once acc becomes non-zero.
  volatile uint8_t acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc = acc | static_cast<uint8_t>(a[i] ^ b[i]);
  return acc != 0;
}

void SecureZero(void* data, size_t size) {
  if (data && size) OPENSSL_cleanse(data, size);
}
void SecureWipe(std::string& s) {
  SecureZero(s.data(), s.size());
  s.clear();
}
void SecureWipe(std::vector<uint8_t>& v) {
  SecureZero(v.data(), v.size());
  v.clear();
}
void SecureWipe(std::u16string& s) {
  // The byte count is characters times sizeof(char16_t), so a 10-character string clears 20 bytes.
  SecureZero(s.data(), s.size() * sizeof(char16_t));
  s.clear();
}

}  // namespace morvanta
