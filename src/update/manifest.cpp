/*
 * Builds the manifest's address, reads a parsed manifest into strings and decides whether it may
 * be trusted. ReadManifest lower-cases the hash before ManifestValid checks it, so upper-case hex
 * from the site passes and the signed text covers the lower-case form.
 */
#include "update/manifest.h"

#include "core/hex.h"
#include "update/version.h"

namespace morvanta {

namespace {

std::string_view WithoutTrailingSlash(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ManifestUrl(std::string_view siteBase) {
  return std::string(WithoutTrailingSlash(siteBase)) + "/tools/remote/version.json";
}

UpdateManifest ReadManifest(const Json& object) {
  UpdateManifest m;
  m.version = GetString(object, "version");
  m.url = GetString(object, "url");
  m.sha256 = GetString(object, "sha256");
  for (char& c : m.sha256) c = Lower(c);
  m.sig = GetString(object, "sig");
  return m;
}

bool ManifestValid(const UpdateManifest& manifest, std::string_view siteBase, const UpdateKeySetting& key) {
  if (!IsManifestVersion(manifest.version)) return false;
  std::string_view base = WithoutTrailingSlash(siteBase);
  if (base.substr(0, 8) != "https://" || base.size() <= 8) return false;
  const std::string prefix = std::string(base) + "/";
  if (manifest.url.size() <= prefix.size() || manifest.url.compare(0, prefix.size(), prefix) != 0) return false;
  if (!IsLowerHex(manifest.sha256, 64)) return false;
  if (!key.configured) return true;
  if (!key.key) return false;
  return VerifyManifestSignature(*key.key, ManifestSignedText(manifest.version, manifest.url, manifest.sha256),
                                 manifest.sig);
}

}  // namespace morvanta
