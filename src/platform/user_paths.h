#pragma once
// Per-user folders and the running executable, as the platform names them.
#include <filesystem>
#include <string>

namespace morvanta {

// The user's configuration folder (XDG_CONFIG_HOME, else ~/.config).
std::filesystem::path UserConfigHome();
// The user's data folder (XDG_DATA_HOME, else ~/.local/share).
std::filesystem::path UserDataHome();
// A folder for this user's sockets and lock files that no other user can
// write: XDG_RUNTIME_DIR when it is usable, else a private folder under /tmp
// (created with mode 0700 and checked to be ours). Empty with `error` set
// when neither can be used.
std::filesystem::path UserRuntimeDir(std::string& error);
// Full path of the running executable; empty when unknown.
std::filesystem::path ExecutablePath();

}  // namespace morvanta
