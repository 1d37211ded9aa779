#pragma once
// File and process operations of the self-update: a private folder for the
// download, writing it, swapping executables and starting the new version.
// Every operation returns 0 or the system's error number.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta {

// The name suffix of an executable file here (Windows would say ".exe").
inline constexpr char kExecutableSuffix[] = "";

// The user's temporary folder for downloaded updates: TMPDIR (or /tmp) +
// "/MorvantaRemote-" + the user's number, created with mode 0700 and checked
// to be a real folder of this user that no one else may enter, so no other
// user can plant or change a file in it. Empty with `error` set otherwise.
std::filesystem::path UpdateDownloadDir(std::string& error);

// Writes `data` to `path` (replacing an earlier file, never following a link
// there), readable and writable by this user only, and flushes it to disk.
int WritePrivateFile(const std::filesystem::path& path, std::string_view data);

// Removes a file; one that is not there counts as removed.
int RemoveFileIfPresent(const std::filesystem::path& path);

// Renames `from` to `to`, replacing `to` in one step.
int RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` to `to` (replacing it), also across file systems (copied next
// to `to` first, then renamed), with the permission bits of `modeOf`; the
// file is on disk before it appears under `to`.
int MoveExecutableIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to,
                            const std::filesystem::path& modeOf);

// Starts `exe` with `args` in this process's environment and working folder,
// with default signal handling and no open descriptors except the standard
// three. 0 once the new program runs.
int StartIndependentProcess(const std::filesystem::path& exe, const std::vector<std::string>& args);

}  // namespace morvanta
