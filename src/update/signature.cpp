/*
 * Parses the update key, picks it from the environment or the build, builds the signed text and
 * verifies an Ed25519 signature with OpenSSL. DecodeBytes serves both the 32-byte key and the
 * 64-byte signature. The two deleters hand the OpenSSL objects to unique_ptr, so every early
 * return frees them.
 */
#include "update/signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/base64.h"
#include "core/hex.h"

#ifndef MORVANTA_UPDATE_PUBLIC_KEY
#define MORVANTA_UPDATE_PUBLIC_KEY ""
#endif

namespace morvanta {

namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Hex when the text has exactly the hex length of `size` bytes, else Base64.
std::optional<std::vector<uint8_t>> DecodeBytes(std::string_view text, size_t size) {
  text = Trim(text);
  std::optional<std::vector<uint8_t>> bytes =
      text.size() == size * 2 ? FromHex(text) : Base64Decode(text);
  // A decode of the wrong length, such as 31 bytes, fails here instead of yielding a short key.
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::optional<UpdatePublicKey> ParseUpdatePublicKey(std::string_view text) {
  auto bytes = DecodeBytes(text, 32);
  if (!bytes) return std::nullopt;
  UpdatePublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

UpdateKeySetting ConfiguredUpdateKey() {
  const char* env = std::getenv("MORVANTA_UPDATE_KEY");
  // A non-empty MORVANTA_UPDATE_KEY wins over the build key, even when it holds only blanks, which
  // then leaves the setting unconfigured.
  std::string_view text = env && *env ? std::string_view(env) : std::string_view(MORVANTA_UPDATE_PUBLIC_KEY);
  UpdateKeySetting setting;
  if (Trim(text).empty()) return setting;
  setting.configured = true;
  // Text that is not a key stays configured with no key, and ManifestValid then rejects every
  // manifest.
  setting.key = ParseUpdatePublicKey(text);
  return setting;
}

std::string ManifestSignedText(std::string_view version, std::string_view url, std::string_view sha256) {
  std::string text;
  text.reserve(version.size() + url.size() + sha256.size() + 2);
  text.append(version).append("\n").append(url).append("\n").append(sha256);
  return text;
}

bool VerifyManifestSignature(const UpdatePublicKey& key, std::string_view signedText, std::string_view signature) {
  auto sig = DecodeBytes(signature, 64);
  if (!sig) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Ed25519 takes no separate digest, so the digest is null and the text is verified in one
  // EVP_DigestVerify call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(signedText.data()),
                          signedText.size()) == 1;
}

}  // namespace morvanta
