#pragma once
// The signature of an update manifest: Ed25519 over
// version + "\n" + url + "\n" + sha256, checked against the update public key.
// A hash from the web site only guards against a broken download; the
// signature guards against a web site that is not ours any more.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvanta {

using UpdatePublicKey = std::array<uint8_t, 32>;

// What the program is configured to trust.
struct UpdateKeySetting {
  bool configured = false;             // a key was given (build time or MORVANTA_UPDATE_KEY)
  std::optional<UpdatePublicKey> key;  // empty when the given text is not a key
};

// 64 hex digits or the Base64 form of 32 bytes; blanks around it are ignored.
std::optional<UpdatePublicKey> ParseUpdatePublicKey(std::string_view text);

// MORVANTA_UPDATE_KEY when set, else the key built into the program (the
// CMake setting MORVANTA_UPDATE_PUBLIC_KEY), else none.
UpdateKeySetting ConfiguredUpdateKey();

// The exact bytes a manifest signature covers.
std::string ManifestSignedText(std::string_view version, std::string_view url, std::string_view sha256);

// True when `signature` (Base64, or 128 hex digits, of 64 bytes) is a valid
// Ed25519 signature of `signedText` under `key`.
bool VerifyManifestSignature(const UpdatePublicKey& key, std::string_view signedText, std::string_view signature);

}  // namespace morvanta
