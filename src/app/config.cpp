/*
 * Reads and writes config.json for ConfigStore. Loading parses the file into appConfig, copies the
 * ui preferences and unseals the device secret from secret_dpapi. Storing a new identity protects
 * the secret and puts it into appConfig in memory only, so SaveConfig must follow StoreIdentity.
 * LoadIdentity calls the registration callback only after LoadStoredIdentity fails. SaveConfig and
 * SaveViewMode both re-read the file so that view_mode, which the viewer writes, is not replaced
 * by a stale value, and both replace the whole file atomically.
 */
#include "app/config.h"

#include <fstream>
#include <optional>
#include <system_error>

#include "core/base64.h"
#include "core/crypto.h"
#include "core/peer_id.h"
#include "platform/atomic_file.h"
#include "platform/user_paths.h"
#include "platform/secret_protection.h"

namespace morvanta {

namespace {

// Length in characters of a valid device secret; a secret that unseals to another length counts as
// no identity.
constexpr size_t kSecretLength = 64;
// Far above any real config.json; a larger file is not read into memory.
constexpr std::uintmax_t kMaxConfigBytes = 4u << 20;

std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // The size is checked before reading, so a missing or oversized file yields nullopt without
  // allocating memory for it.
  if (ec || size > kMaxConfigBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(static_cast<size_t>(size));
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The string is cut to the bytes actually read in case the file shrank after file_size; only a
  // bad stream fails, so a short read still returns its text.
  text.resize(static_cast<size_t>(in.gcount()));
  if (in.bad()) return std::nullopt;
  return text;
}

std::optional<Json> ReadConfigObject(const std::filesystem::path& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  return ParseJsonObject(*text);
}

// The trailing newline ends the file with a line break.
std::string ConfigText(const Json& doc) { return DumpIndented(doc) + "\n"; }

}  // namespace

ConfigStore::~ConfigStore() { SecureWipe(deviceSecret); }

std::filesystem::path ConfigPath() {
  std::filesystem::path dir = UserConfigHome() / "MorvantaRemote";
  std::error_code ec;
  // A failure here is ignored; it surfaces later when the file cannot be read or written.
  std::filesystem::create_directories(dir, ec);
  return dir / "config.json";
}

void ApplyUiSettings(ConfigStore& store) {
  Json ui = GetObject(store.appConfig, "ui");
  // Any value but "light", including a non-string, selects dark.
  store.ui.darkTheme = GetString(ui, "theme", "dark") != "light";
  store.ui.viewOnlyDefault = GetBool(ui, "view_only_default", false);
  store.ui.windowX = GetInt32(ui, "window_x", kWindowNotPlaced);
  store.ui.windowY = GetInt32(ui, "window_y", kWindowNotPlaced);
}

bool LoadStoredIdentity(ConfigStore& store, std::string& error) {
  auto text = ReadFile(ConfigPath());
  if (!text) {
    error = "no stored identity";
    return false;
  }
  auto doc = ParseJsonObject(*text);
  if (!doc) {
    error = "config.json does not hold a JSON object";
    return false;
  }
  store.appConfig = std::move(*doc);
  ApplyUiSettings(store);
  store.ownId = GetString(store.appConfig, "id");
  // The old secret is wiped before a new one is read, so a failed load leaves the store without a
  // secret.
  SecureWipe(store.deviceSecret);
  std::string blob;
  // A missing or undecodable secret_dpapi leaves blob empty, so deviceSecret stays empty and fails
  // the length check below.
  if (auto decoded = Base64Decode(GetString(store.appConfig, "secret_dpapi"))) {
    blob.assign(decoded->begin(), decoded->end());
  }
  if (!blob.empty()) store.deviceSecret = UnprotectString(blob);
  if (!IsValidPeerId(store.ownId)) {
    error = "no valid ID stored";
    SecureWipe(store.deviceSecret);
    return false;
  }
  if (store.deviceSecret.size() != kSecretLength) {
    error = "the stored secret does not open for this user on this machine";
    SecureWipe(store.deviceSecret);
    return false;
  }
  return true;
}

bool LoadIdentity(ConfigStore& store, const RegisterIdentityFn& registerIdentity, std::string& error) {
  if (LoadStoredIdentity(store, error)) return true;
  // Without a callback the error from the stored identity stands.
  if (!registerIdentity) return false;
  // Cleared so that only the callback's own error is reported.
  error.clear();
  return registerIdentity(store, error);
}

bool StoreIdentity(ConfigStore& store, const std::string& id, const std::string& secret, int64_t created,
                   std::string& error) {
  if (!store.appConfig.is_object()) store.appConfig = Json::object();
  std::string blob = ProtectString(secret);
  store.appConfig["id"] = id;
  store.appConfig["created"] = created;
  // A failed protection stores an empty string, so the next LoadStoredIdentity finds no secret and
  // the app registers again.
  store.appConfig["secret_dpapi"] = blob.empty() ? std::string() : Base64Encode(AsBytes(blob));
  store.ownId = id;
  SecureWipe(store.deviceSecret);
  // The clear secret is kept even when protection failed, so this run can still use the identity.
  store.deviceSecret = secret;
  if (blob.empty()) {
    error = "the secret could not be protected";
    return false;
  }
  return true;
}

bool SaveConfig(ConfigStore& store) {
  const std::filesystem::path path = ConfigPath();
  std::string viewMode = "fit";
  // A missing or unreadable file, or one without a ui object, keeps "fit".
  if (auto onDisk = ReadConfigObject(path)) {
    auto ui = onDisk->find("ui");
    if (ui != onDisk->end() && ui->is_object()) viewMode = GetString(*ui, "view_mode", "fit");
  }
  Json ui = Json::object();
  ui["view_mode"] = viewMode;
  ui["theme"] = store.ui.darkTheme ? "dark" : "light";
  ui["view_only_default"] = store.ui.viewOnlyDefault;
  ui["window_x"] = store.ui.windowX;
  ui["window_y"] = store.ui.windowY;
  if (!store.appConfig.is_object()) store.appConfig = Json::object();
  store.appConfig["ui"] = std::move(ui);
  return WriteFileAtomically(path, ConfigText(store.appConfig));
}

bool SaveViewMode(bool actual) {
  const std::filesystem::path path = ConfigPath();
  auto doc = ReadConfigObject(path);
  if (!doc) return false;
  auto ui = doc->find("ui");
  // A ui member that is not an object is replaced by an empty one, so whatever it held is dropped.
  if (ui == doc->end() || !ui->is_object()) (*doc)["ui"] = Json::object();
  (*doc)["ui"]["view_mode"] = actual ? "actual" : "fit";
  return WriteFileAtomically(path, ConfigText(*doc));
}

}  // namespace morvanta
