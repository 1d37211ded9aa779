// The stored secret is sealed with AES-256-GCM under a key derived with
// HKDF-SHA-256 from a random per-user key file (0600, in the user's data
// folder, apart from config.json) and this machine's id. A config.json taken
// to another account or machine finds another key file or id and does not
// open. Blob: version byte, 12-byte nonce, ciphertext, 16-byte tag.
//
// Many containers and minimal systems have no machine id at all. There the
// key comes from the key file alone (version 2) so that the identity survives
// a restart. What that gives up: the blob is still bound to this account's
// key file (another account cannot open it), but a copy of the whole home
// folder opens on any other machine, as the machine id no longer takes part.
#include "platform/secret_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>

#include "core/crypto.h"
#include "core/log.h"
#include "platform/user_paths.h"

namespace morvanta {

namespace {

// Version 1: key file and machine id. Version 2: key file alone.
constexpr uint8_t kMachineBoundVersion = 1;
constexpr uint8_t kKeyFileOnlyVersion = 2;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kFileKeySize = 32;
constexpr char kMachineBoundInfo[] = "MorvantaRemote secret protection v1";
constexpr char kKeyFileOnlyInfo[] = "MorvantaRemote secret protection v2 (no machine id)";

using Key = std::array<uint8_t, 32>;

std::filesystem::path KeyFilePath() { return UserDataHome() / "MorvantaRemote" / "secret.key"; }

std::optional<std::string> ReadMachineId(const MachineIdSource& source) {
  for (const auto& path : source.files) {
    std::ifstream in(path);
    std::string id;
    if (in && std::getline(in, id) && !id.empty()) return id;
  }
  return std::nullopt;
}

void LogKeyFileOnlyOnce(const MachineIdSource& source) {
  static std::atomic<bool> logged{false};
  if (logged.exchange(true)) return;
  std::string where;
  for (const auto& path : source.files) where += (where.empty() ? "" : ", ") + path.string();
  Log("[app] no machine id (" + where + "): the stored secret is bound to this account's key file alone");
}

bool ReadKeyFile(const std::filesystem::path& path, std::array<uint8_t, kFileKeySize>& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = read(fd, out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  uint8_t extra = 0;
  bool exact = got == out.size() && read(fd, &extra, 1) == 0;
  close(fd);
  return exact;
}

// Writes a fresh key file. It appears complete or not at all (written under
// a temporary name, then linked into place). A valid key file another process
// created in the meantime is kept; an unusable one (wrong size) is replaced,
// since nothing protected under it can be opened anyway.
bool CreateKeyFile(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  chmod(path.parent_path().c_str(), 0700);
  std::array<uint8_t, kFileKeySize> key{};
  if (!RandomBytes(key)) return false;
  std::string tmp = path.string() + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0 && write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
            fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  SecureZero(key.data(), key.size());
  bool placed = false;
  if (ok) {
    if (link(tmp.c_str(), path.c_str()) == 0) {
      placed = true;
    } else if (errno == EEXIST) {
      std::array<uint8_t, kFileKeySize> existing{};
      placed = ReadKeyFile(path, existing) || rename(tmp.c_str(), path.c_str()) == 0;
      SecureZero(existing.data(), existing.size());
    }
  }
  unlink(tmp.c_str());
  return placed;
}

// The key of a blob of `version`; the machine id is the salt of version 1
// and absent from version 2.
std::optional<Key> ProtectionKey(uint8_t version, const std::optional<std::string>& machineId,
                                 bool createKeyFile) {
  if (version == kMachineBoundVersion && !machineId) return std::nullopt;
  const auto path = KeyFilePath();
  std::array<uint8_t, kFileKeySize> fileKey{};
  bool have = ReadKeyFile(path, fileKey);
  if (!have && createKeyFile && CreateKeyFile(path)) have = ReadKeyFile(path, fileKey);
  if (!have) return std::nullopt;
  Key key{};
  bool ok = version == kMachineBoundVersion ? HkdfSha256(fileKey, AsBytes(*machineId), kMachineBoundInfo, key)
                                            : HkdfSha256(fileKey, {}, kKeyFileOnlyInfo, key);
  SecureZero(fileKey.data(), fileKey.size());
  if (!ok) return std::nullopt;
  return key;
}

}  // namespace

MachineIdSource SystemMachineId() { return {{"/etc/machine-id", "/var/lib/dbus/machine-id"}}; }

std::string ProtectString(std::string_view plain, const MachineIdSource& machineIdSource) {
  const auto machineId = ReadMachineId(machineIdSource);
  const uint8_t version = machineId ? kMachineBoundVersion : kKeyFileOnlyVersion;
  if (!machineId) LogKeyFileOnlyOnce(machineIdSource);
  auto key = ProtectionKey(version, machineId, /*createKeyFile=*/true);
  if (!key) return {};
  std::array<uint8_t, kNonceSize> nonce{};
  std::string blob;
  if (RandomBytes(nonce)) {
    if (auto sealed = Aes256GcmSeal(*key, nonce, AsBytes(plain))) {
      blob.push_back(static_cast<char>(version));
      blob.append(AsText(nonce));
      blob.append(AsText(*sealed));
    }
  }
  SecureZero(key->data(), key->size());
  return blob;
}

std::string UnprotectString(std::string_view blob, const MachineIdSource& machineIdSource) {
  if (blob.size() < 1 + kNonceSize + kTagSize) return {};
  const auto version = static_cast<uint8_t>(blob[0]);
  if (version != kMachineBoundVersion && version != kKeyFileOnlyVersion) return {};
  // A version 2 blob opens with the key file alone even where a machine id
  // has appeared since: it never was bound to the machine, and refusing it
  // would only cost the identity.
  std::optional<std::string> machineId;
  if (version == kMachineBoundVersion) {
    machineId = ReadMachineId(machineIdSource);
    if (!machineId) LogKeyFileOnlyOnce(machineIdSource);
  }
  auto key = ProtectionKey(version, machineId, /*createKeyFile=*/false);
  if (!key) return {};
  std::array<uint8_t, kNonceSize> nonce{};
  std::copy_n(blob.begin() + 1, kNonceSize, reinterpret_cast<char*>(nonce.data()));
  auto plain = Aes256GcmOpen(*key, nonce, AsBytes(blob.substr(1 + kNonceSize)));
  SecureZero(key->data(), key->size());
  if (!plain) return {};
  std::string out(AsText(*plain));
  SecureWipe(*plain);
  return out;
}

}  // namespace morvanta
