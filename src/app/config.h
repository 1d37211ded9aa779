#pragma once
// config.json: this PC's identity and a few preferences, in the user's
// configuration folder (XDG) under MorvantaRemote/. Written with keys in
// ascending byte order and an indentation of 2; keys this program does not
// know are kept.
//
// Values of another JSON type than the expected one read as their default and
// never throw: `id` or `secret_dpapi` that is not a string reads as absent
// (the app registers anew); `ui` that is not an object reads as empty;
// `theme` not a string → dark; `view_only_default` not a bool → false;
// `window_x`/`window_y` not an integer in the 32-bit range → not placed;
// `view_mode` not a string → "fit". `created` is never interpreted.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include "core/json.h"

namespace morvanta {

inline constexpr int32_t kWindowNotPlaced = std::numeric_limits<int32_t>::min();

// The preferences the `ui` object feeds.
struct UiSettings {
  bool darkTheme = true;
  bool viewOnlyDefault = false;
  int32_t windowX = kWindowNotPlaced;
  int32_t windowY = kWindowNotPlaced;
};

// The app's copy of config.json and the identity taken from it. Touched only
// on the app's UI thread.
struct ConfigStore {
  Json appConfig;            // null until a file was loaded or an identity stored
  std::string ownId;         // nine digits when valid
  std::string deviceSecret;  // 64 characters in clear when valid
  UiSettings ui;             // seed darkTheme from the command line before loading

  ConfigStore() = default;
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;
  ~ConfigStore();
};

// Full path of config.json; creates its folder.
std::filesystem::path ConfigPath();

// Loads config.json into `store` and checks the stored identity. True when
// ownId and deviceSecret are valid (nothing is written). False, with `error`
// saying why, when there is no usable identity; appConfig keeps whatever
// object was loaded, so a new registration keeps preferences and unknown keys.
bool LoadStoredIdentity(ConfigStore& store, std::string& error);

// Obtains a new identity (registration with the server) and stores it with
// StoreIdentity and SaveConfig. False with `error` when none was obtained.
using RegisterIdentityFn = std::function<bool(ConfigStore& store, std::string& error)>;

// The whole identity step of the app's start: the stored identity, else
// `registerIdentity` when one is given.
bool LoadIdentity(ConfigStore& store, const RegisterIdentityFn& registerIdentity, std::string& error);

// Puts a new identity into the store: ownId, deviceSecret and in appConfig
// `id`, `created` and `secret_dpapi` (Base64 of the protected secret). False
// with `error` when the secret could not be protected; the identity is then
// in use for this run but `secret_dpapi` is empty, so the next start
// registers again.
bool StoreIdentity(ConfigStore& store, const std::string& id, const std::string& secret, int64_t created,
                   std::string& error);

// Reads appConfig's `ui` member into store.ui.
void ApplyUiSettings(ConfigStore& store);

// Writes appConfig with a fresh `ui` of exactly five members; `view_mode` is
// re-read from the file so that a viewer's choice survives. False when the
// file could not be written (callers may ignore it: the settings stay in force).
bool SaveConfig(ConfigStore& store);

// The viewer's one write: sets ui.view_mode to "actual" or "fit" in the file.
// Does nothing when the file cannot be read or holds no JSON object; a failed
// write leaves the file untouched.
bool SaveViewMode(bool actual);

}  // namespace morvanta
