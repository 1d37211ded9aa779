/*
 * Finds the user's home, XDG config and data folders, a private runtime folder, and this program's
 * own path. HOME and XDG variables count only when absolute. The runtime folder has to pass
 * IsPrivateDir; otherwise a per-uid folder under /tmp is created with mode 0700 and checked the
 * same way.
 */
#include "platform/user_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace morvanta {

namespace {

std::filesystem::path HomeDir() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  // A 16 KiB buffer for getpwuid_r's strings; when the entry does not fit, the call fails and "/"
  // is returned.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
    return result->pw_dir;
  return "/";
}

// XDG base directories count only when absolute.
std::filesystem::path XdgDir(const char* variable, const char* fallbackUnderHome) {
  const char* v = std::getenv(variable);
  if (v && v[0] == '/') return v;
  return HomeDir() / fallbackUnderHome;
}

// A folder is private when it is a real folder (not a link), ours, and no
// one else may enter or change it.
bool IsPrivateDir(const std::filesystem::path& dir, std::string& error) {
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) {
    error = dir.string() + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    error = dir.string() + " is not a folder";
    return false;
  }
  if (st.st_uid != getuid()) {
    error = dir.string() + " belongs to another user";
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    error = dir.string() + " is open to other users";
    return false;
  }
  return true;
}

}  // namespace

std::filesystem::path UserConfigHome() { return XdgDir("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path UserDataHome() { return XdgDir("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path UserRuntimeDir(std::string& error) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::string xdgError;
  // A rejected XDG_RUNTIME_DIR is passed over quietly: its error goes to xdgError, not to the
  // caller.
  if (xdg && xdg[0] == '/' && IsPrivateDir(xdg, xdgError)) return xdg;

  std::filesystem::path fallback = "/tmp/morvanta-remote-" + std::to_string(getuid());
  // EEXIST is accepted because IsPrivateDir then checks whatever exists, so a folder under this
  // name owned by another user is refused.
  if (mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
    error = fallback.string() + ": " + std::strerror(errno);
    return {};
  }
  if (!IsPrivateDir(fallback, error)) return {};
  return fallback;
}

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  // On Linux /proc/self/exe links to the running executable; an empty path means it could not be
  // read.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

}  // namespace morvanta
