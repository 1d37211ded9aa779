#pragma once
// The update manifest on the product's web site: where it lives, what it
// holds and when it may be trusted. Pure functions.
#include <string>
#include <string_view>

#include "core/json.h"
#include "update/signature.h"

namespace morvanta {

// The manifest's size limit.
inline constexpr uint64_t kManifestMaxBytes = 65536;

struct UpdateManifest {
  std::string version;
  std::string url;
  std::string sha256;  // lower-cased
  std::string sig;     // optional signature (Base64 or hex)
};

// siteBase + "/tools/remote/version.json" (one slash between them).
std::string ManifestUrl(std::string_view siteBase);

// The members of a parsed manifest object; missing keys and values that are
// not strings read as empty.
UpdateManifest ReadManifest(const Json& object);

// The manifest rules: `version` two to four groups of one to four digits;
// `url` on the site itself (siteBase, which must be https, followed by a
// slash); `sha256` 64 lower-case hex digits. With a configured key the
// signature must verify too; a configured key that is not a key accepts
// nothing.
bool ManifestValid(const UpdateManifest& manifest, std::string_view siteBase, const UpdateKeySetting& key);

}  // namespace morvanta
