#pragma once
// The local file-system helpers shared by the files protocol, the transfer
// engine and the files window: folder listings, the receive folders and the
// rule that decides where a partner may write, turning a partner's relative
// path into a safe local one, collision-free names, the size format and the
// browser's path navigation.
//
// Paths in listings and protocol fields are UTF-8 and use "/". The "drive
// list" (the empty path) is "/" and the user's home folder. Names starting
// with "." are hidden; symbolic links are never followed when walking and
// never accepted as a destination.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace morvanta {

// The most entries one listing carries.
inline constexpr size_t kMaxListingEntries = 5000;

// {"name", "dir", "size"} entries of a folder, folders first, each group by
// name compared case-insensitively; hidden entries left out, at most
// kMaxListingEntries. The empty path gives the drive list. A folder that
// cannot be read gives an empty array.
Json ListFolder(const std::string& path);

// The user's folders as XDG names them (user-dirs.dirs, else $HOME/<Name>).
enum class UserFolder { Desktop, Documents, Pictures, Videos, Music, Downloads };
std::filesystem::path UserFolderPath(UserFolder folder);
std::filesystem::path HomeFolder();

// "Morvanta Remote" in the desktop folder.
std::filesystem::path DefaultReceiveFolder();

// True when `path`, with every link and ".." resolved, is the default receive
// folder or one of the user's desktop, documents, pictures, videos, music
// and downloads folders, or lies below one of them.
bool IsAllowedDestination(const std::filesystem::path& path);

// The app's folder for received files: `dest` when it names an existing
// folder (not a link) that IsAllowedDestination accepts, otherwise the
// default receive folder.
std::filesystem::path ResolveHostDestination(const std::string& dest);

// A partner's relative path (separated by "/" or "\") as a safe relative path
// with "/" between its pieces: control characters and <>:"|?* removed,
// trailing dots and spaces and leading spaces removed, empty, "." and ".."
// pieces left out, device names (CON, COM1, ...) prefixed with "_", pieces cut
// to 200 characters and 200 UTF-8 bytes. "file" when nothing is left.
std::string SafeRelativePath(std::string_view rel);

// `path` when nothing exists there (a dangling link counts as existing);
// otherwise "stem (i)ext" for the first free i up to 9999, then path + "." +
// a clock value.
std::filesystem::path UniquePath(const std::filesystem::path& path);

// "1023 B", "1.0 KB", "12.5 MB", "1.00 GB".
std::string FormatSize(uint64_t bytes);

// Navigation in the files window: `name` alone when `base` is empty,
// otherwise base + "/" + name without doubling a "/" that ends base.
std::string JoinPath(const std::string& base, const std::string& name);
// The folder above `path`; "" (the drive list) above "/" and the empty path.
std::string ParentPath(const std::string& path);

// The path without trailing separators (a lone "/" stays), and its last
// component: the name a chosen file or folder travels under.
std::string TrimTrailingSeparators(std::string_view path);
std::string LastComponent(std::string_view path);
// The part of a relative path before its first "/" or "\".
std::string FirstComponent(std::string_view rel);

// Bytes available to this user on the file system holding `path`.
std::optional<uint64_t> FreeSpace(const std::filesystem::path& path);

}  // namespace morvanta
