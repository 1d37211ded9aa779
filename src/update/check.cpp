/*
 * Checks the update site for a newer version and, when this build installs its own updates,
 * downloads and saves the executable. The manifest must parse, pass ManifestValid against the base
 * URL and key, and name a version above the running one. The download must be a 200 of at least
 * kUpdateMinBytes that passes LooksLikeExecutable, and its SHA-256 must match the manifest both in
 * memory and after writing. All network and file access goes through UpdateCheckIo, and a default
 * UpdateResult means there is nothing to do.
 */
#include "update/check.h"

#include "core/crypto.h"
#include "core/hex.h"
#include "core/json.h"
#include "core/log.h"
#include "core/product.h"
#include "platform/update_files.h"
#include "update/manifest.h"
#include "update/version.h"

namespace morvanta {

namespace {

#ifdef MORVANTA_PACKAGED
constexpr bool kSelfUpdateInstalls = false;  // the package manager replaces the executable
#else
constexpr bool kSelfUpdateInstalls = true;
#endif

std::string HexDigest(const std::optional<Sha256Digest>& digest) {
  return digest ? ToHex(std::span<const uint8_t>(digest->data(), digest->size())) : std::string();
}

UpdateResult Failed(const std::string& version, const std::string& what) {
  UpdateResult r;
  r.error = "Update " + version + " " + what;
  r.version = version;
  return r;
}

}  // namespace

// A body shorter than four bytes gives a shorter substring, which never compares equal.
bool LooksLikeExecutable(std::string_view body) { return body.substr(0, 4) == std::string_view("\x7f" "ELF", 4); }

UpdateSite ProductUpdateSite() {
  UpdateSite site;
  site.baseUrl = WebSiteBaseUrl();
  site.key = ConfiguredUpdateKey();
  if (site.key.configured && !site.key.key) Log("[update] the update key is not a key; no manifest will be accepted");
  site.runningVersion = kProductVersion;
  site.installs = kSelfUpdateInstalls;
  return site;
}

UpdateResult CheckForUpdate(const UpdateSite& site, const UpdateCheckIo& io) {
  std::string body;
  int status = io.httpsGet(ManifestUrl(site.baseUrl), body, kManifestMaxBytes);
  // Any status other than 200 skips parsing and is logged with its code.
  std::optional<Json> object = status == 200 ? ParseJsonObject(body) : std::nullopt;
  if (!object) {
    Log("[update] no manifest (HTTP " + std::to_string(status) + ")");
    return {};
  }
  UpdateManifest manifest = ReadManifest(*object);
  if (!ManifestValid(manifest, site.baseUrl, site.key)) {
    Log("[update] manifest invalid");
    return {};
  }
  const std::string& version = manifest.version;
  // A server version equal to or older than the running one returns the empty result, so nothing
  // is ever downgraded.
  if (CompareVersions(version, site.runningVersion) <= 0) {
    Log("[update] up to date (" + site.runningVersion + ", server " + version + ")");
    return {};
  }

  if (!site.installs) {
    Log("[update] " + version + " available from the package manager");
    UpdateResult available;
    available.version = version;
    available.availableOnly = true;
    return available;
  }

  Log("[update] " + version + " available, downloading");
  // The manifest text is released before the much larger download reuses the string.
  body.clear();
  body.shrink_to_fit();
  status = io.httpsGet(manifest.url, body, kUpdateMaxBytes);
  if (status != 200 || body.size() < kUpdateMinBytes || !LooksLikeExecutable(body)) {
    return Failed(version, "download failed (HTTP " + std::to_string(status) + ")");
  }
  if (HexDigest(Sha256Of(body)) != manifest.sha256) return Failed(version, "rejected: SHA-256 mismatch");

  std::filesystem::path dir = io.downloadDir();
  if (dir.empty()) return Failed(version, "could not be saved");
  std::filesystem::path file = dir / ("MorvantaRemote-" + version + kExecutableSuffix);
  if (io.writeFile(file, body) != 0) {
    RemoveFileIfPresent(file);
    return Failed(version, "could not be saved");
  }
  body.clear();
  body.shrink_to_fit();
  // The written file is hashed again to catch bytes that differ from the download; a mismatch
  // deletes the file.
  if (HexDigest(Sha256File(file)) != manifest.sha256) {
    RemoveFileIfPresent(file);
    return Failed(version, "rejected: SHA-256 mismatch");
  }
  UpdateResult ok;
  ok.version = version;
  ok.file = file;
  return ok;
}

}  // namespace morvanta
