/*
 * Gives the app its view of the local disk. User folders come from the XDG user-dirs.dirs file,
 * with a fallback under $HOME. IsAllowedDestination canonicalizes a path and accepts it only when
 * it equals or lies below one of those folders or the default receive folder. SafeRelativePath
 * splits a partner's path on either separator, passes each piece through CleanPiece and then a
 * byte cut, and drops pieces that end up empty. UniquePath, FormatSize and the string helpers
 * serve naming and navigation, and ListFolder builds the sorted JSON listing.
 */
#include "files/paths.h"

#include <cstdlib>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "core/utf.h"
#include "platform/file_system.h"
#include "platform/user_paths.h"

namespace morvanta {
namespace fs = std::filesystem;

namespace {

// Reserved device names in upper case; IsDeviceName compares only a whole base against them, so
// "CONSOLE" passes and "con.txt" is caught.
constexpr std::array<std::u16string_view, 22> kDeviceNames = {
    u"CON",  u"PRN",  u"AUX",  u"NUL",  u"COM1", u"COM2", u"COM3", u"COM4", u"COM5", u"COM6", u"COM7",
    u"COM8", u"COM9", u"LPT1", u"LPT2", u"LPT3", u"LPT4", u"LPT5", u"LPT6", u"LPT7", u"LPT8", u"LPT9"};

// Counted in UTF-16 code units by CleanPiece; the byte limit below is applied afterwards to the
// UTF-8 form, since 200 units can take up to 600 bytes.
constexpr size_t kMaxPieceChars = 200;
// Linux limits a name to 255 bytes; the partial file adds 21 to a piece.
constexpr size_t kMaxPieceBytes = 200;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// A folder from user-dirs.dirs ("$HOME/Desktop" or an absolute path).
std::optional<fs::path> FromUserDirs(const char* key) {
  // When the file cannot be opened, getline fails at once and the caller falls back to the default
  // name under $HOME.
  std::ifstream in(UserConfigHome() / "user-dirs.dirs");
  std::string line;
  const std::string prefix = std::string(key) + "=\"";
  while (std::getline(in, line)) {
    // Only a line that starts exactly with KEY=" counts, so indented or commented lines are
    // skipped; the first match decides.
    if (line.rfind(prefix, 0) != 0) continue;
    std::string value = line.substr(prefix.size());
    auto quote = value.find('"');
    if (quote == std::string::npos) return std::nullopt;
    value.resize(quote);
    // For example "$HOME/Desktop" drops the five characters of $HOME, leaving "/Desktop", whose
    // relative part "Desktop" is joined to the home folder.
    if (value.rfind("$HOME", 0) == 0) return HomeFolder() / fs::path(value.substr(5)).relative_path();
    if (!value.empty() && value[0] == '/') return fs::path(value);
    // Any other relative value gives nothing, so the caller uses the default name under $HOME.
    return std::nullopt;
  }
  return std::nullopt;
}

// The path with links and ".." resolved; empty when it does not exist.
fs::path RealPath(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  // canonical needs the path to exist, so a missing path yields the empty path, which
  // IsAllowedDestination refuses or skips as a root.
  return ec ? fs::path() : real;
}

// Byte order with ASCII letters folded, as the listing sorts names.
bool LessIgnoringCase(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // Only A-Z are folded, and other bytes compare by unsigned value, so "apple" sorts before
    // "Banana" and a name starting with a UTF-8 lead byte sorts after both.
    auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : int{c}; };
    return fold(static_cast<unsigned char>(x)) < fold(static_cast<unsigned char>(y));
  });
}

// The byte after the root must be '/', so with root "/home/u/Desktop" the path "/home/u/Desktop/a"
// is inside and "/home/u/Desktop2" is not.
bool Within(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  if (path == root) return true;
  if (root == "/") return false;  // never a receive root
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// CON, con.txt, LPT9.log.gz: the part before the first dot names a device.
bool IsDeviceName(std::u16string_view piece) {
  // The base ends at the first dot, or is the whole piece when there is none; only ASCII letters
  // are upper-cased before the lookup.
  std::u16string base(piece.substr(0, piece.find(u'.')));
  for (auto& c : base)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return std::find(kDeviceNames.begin(), kDeviceNames.end(), base) != kDeviceNames.end();
}

// Example: " report<1>.txt. " loses '<' and '>', then the trailing dot and space, then the leading
// space, giving "report1.txt"; an empty result tells the caller to drop the piece.
std::u16string CleanPiece(std::u16string_view raw) {
  std::u16string piece;
  for (char16_t c : raw) {
    if (c < 0x20) continue;
    if (std::u16string_view(u"<>:\"|?*").find(c) != std::u16string_view::npos) continue;
    piece.push_back(c);
  }
  while (!piece.empty() && (piece.back() == u'.' || piece.back() == u' ')) piece.pop_back();
  size_t lead = 0;
  while (lead < piece.size() && piece[lead] == u' ') ++lead;
  piece.erase(0, lead);
  if (piece.empty() || piece == u"." || piece == u"..") return {};

  // The prefix is added before the length cut, so it counts toward the 200 units.
  if (IsDeviceName(piece)) piece = std::u16string(u"_") + piece;

  // With a cut at 200, a high surrogate at index 199 would lose its partner, so the cut moves to
  // 199.
  if (piece.size() > kMaxPieceChars) {
    size_t cut = kMaxPieceChars;
    // Never split a surrogate pair.
    if (piece[cut - 1] >= 0xD800 && piece[cut - 1] <= 0xDBFF) --cut;
    piece.resize(cut);
  }
  return piece;
}

}  // namespace

// A HOME that is unset or not absolute gives the root folder.
fs::path HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return fs::path(home);
  return fs::path("/");
}

// The Desktop key and name are the starting values, so the Desktop case and any value outside the
// listed ones use them.
fs::path UserFolderPath(UserFolder folder) {
  const char* key = "XDG_DESKTOP_DIR";
  const char* fallback = "Desktop";
  switch (folder) {
    case UserFolder::Desktop: break;
    case UserFolder::Documents: key = "XDG_DOCUMENTS_DIR"; fallback = "Documents"; break;
    case UserFolder::Pictures: key = "XDG_PICTURES_DIR"; fallback = "Pictures"; break;
    case UserFolder::Videos: key = "XDG_VIDEOS_DIR"; fallback = "Videos"; break;
    case UserFolder::Music: key = "XDG_MUSIC_DIR"; fallback = "Music"; break;
    case UserFolder::Downloads: key = "XDG_DOWNLOAD_DIR"; fallback = "Downloads"; break;
  }
  if (auto configured = FromUserDirs(key)) return *configured;
  return HomeFolder() / fallback;
}

fs::path DefaultReceiveFolder() { return UserFolderPath(UserFolder::Desktop) / "Morvanta Remote"; }

bool IsAllowedDestination(const fs::path& path) {
  if (path.empty()) return false;
  // The path is made absolute against the current directory and then resolved, so a path that does
  // not exist yet is refused.
  const fs::path real = RealPath(fs::absolute(path));
  if (real.empty()) return false;
  const std::string text = real.string();
  std::vector<fs::path> roots = {DefaultReceiveFolder()};
  for (UserFolder f : {UserFolder::Desktop, UserFolder::Documents, UserFolder::Pictures, UserFolder::Videos,
                       UserFolder::Music, UserFolder::Downloads})
    roots.push_back(UserFolderPath(f));
  for (const auto& root : roots) {
    // Roots are resolved the same way, so the string comparison sees through links on either side;
    // roots that do not exist are skipped.
    const fs::path realRoot = RealPath(root);
    // A user folder set to the home folder itself would open all of it.
    if (realRoot.empty() || realRoot == RealPath(HomeFolder())) continue;
    // Example: with the desktop at /home/u/Desktop, /home/u/Desktop/Morvanta Remote/photos is
    // accepted and /home/u/.config is not.
    if (Within(text, realRoot.string())) return true;
  }
  return false;
}

fs::path ResolveHostDestination(const std::string& dest) {
  if (!dest.empty()) {
    const fs::path path(dest);
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    // symlink_status does not follow a link, so a link to a folder, or a failed status, falls back
    // to the default folder.
    if (!ec && fs::is_directory(status) && IsAllowedDestination(path)) return path;
  }
  return DefaultReceiveFolder();
}

std::string SafeRelativePath(std::string_view rel) {
  const std::u16string wide = Utf8ToUtf16(rel);
  std::string result;
  size_t start = 0;
  // Using <= reads the piece after the final separator. Example: "a\..\CON.txt/" gives the pieces
  // "a", "..", "CON.txt" and "", which produce "a/_CON.txt".
  while (start <= wide.size()) {
    size_t end = start;
    while (end < wide.size() && wide[end] != u'/' && wide[end] != u'\\') ++end;
    std::u16string piece = CleanPiece(std::u16string_view(wide).substr(start, end - start));
    if (!piece.empty()) {
      std::string utf8(TruncateUtf8(Utf16ToUtf8(piece), kMaxPieceBytes));
      // A cut may leave a trailing dot or space again, and without them a
      // device name ("CON" followed by spaces up to the cut) that keeps its mark.
      while (!utf8.empty() && (utf8.back() == '.' || utf8.back() == ' ')) utf8.pop_back();
      if (IsDeviceName(Utf8ToUtf16(utf8))) utf8 = "_" + utf8;
      if (!utf8.empty()) {
        if (!result.empty()) result += '/';
        result += utf8;
      }
    }
    start = end + 1;
  }
  // A path with no surviving piece, such as "" or "../..", becomes "file".
  return result.empty() ? "file" : result;
}

fs::path UniquePath(const fs::path& path) {
  auto exists = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
  };
  // symlink_status makes a dangling link count as taken, so its name is never handed out.
  if (!exists(path)) return path;
  const std::string text = path.string();
  const size_t slash = text.rfind('/');
  const size_t dot = text.rfind('.');
  // The extension starts at the last dot only when that dot lies after the last '/':
  // "d/report.tar.gz" gives "d/report.tar (1).gz", while "d.old/notes" gives "d.old/notes (1)".
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string stem = hasExt ? text.substr(0, dot) : text;
  const std::string ext = hasExt ? text.substr(dot) : std::string();
  for (int i = 1; i <= 9999; ++i) {
    fs::path candidate(stem + " (" + std::to_string(i) + ")" + ext);
    if (!exists(candidate)) return candidate;
  }
  // Once all 9999 numbered names are taken, the steady clock's millisecond count is appended to
  // the whole path instead.
  const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
  return fs::path(text + "." + std::to_string(ticks));
}

std::string FormatSize(uint64_t n) {
  char buffer[32];
  // Thresholds are powers of 1024: 1023 gives "1023 B" and 1536 gives "1.5 KB".
  if (n < 1024ull) {
    std::snprintf(buffer, sizeof buffer, "%llu B", static_cast<unsigned long long>(n));
  } else if (n < 1048576ull) {
    std::snprintf(buffer, sizeof buffer, "%.1f KB", static_cast<double>(n) / 1024.0);
  } else if (n < 1073741824ull) {
    std::snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(n) / 1048576.0);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.2f GB", static_cast<double>(n) / 1073741824.0);
  }
  return buffer;
}

// Drive-list entries carry full paths, so joining "" with "/home/u" gives "/home/u", and joining
// "/" with "etc" gives "/etc".
std::string JoinPath(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  if (base.back() == '/') return base + name;
  return base + "/" + name;
}

// Only '/' marks a level here: "/home/u/" becomes "/home", "/home" becomes "/", and "/" or a name
// without '/' becomes "".
std::string ParentPath(const std::string& path) {
  std::string p = TrimTrailingSeparators(path);
  if (p.size() <= 1) return "";
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string TrimTrailingSeparators(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && IsSeparator(p.back())) p.pop_back();
  return p;
}

std::string LastComponent(std::string_view path) {
  const std::string p = TrimTrailingSeparators(path);
  // Both separators count: "/home/u/docs/" gives "docs", "a\b" gives "b", and "/" stays "/".
  const size_t sep = p.find_last_of("/\\");
  if (sep == std::string::npos || p.size() == 1) return p;
  return p.substr(sep + 1);
}

std::string FirstComponent(std::string_view rel) {
  // "photos\2020\a.jpg" gives "photos"; a path without a separator is returned whole.
  const size_t sep = rel.find_first_of("/\\");
  return std::string(sep == std::string_view::npos ? rel : rel.substr(0, sep));
}

std::optional<uint64_t> FreeSpace(const fs::path& path) { return AvailableSpace(path); }

Json ListFolder(const std::string& path) {
  Json entries = Json::array();
  // The empty path is the drive list: "/" and, when it differs from that, the home folder, both as
  // full paths.
  if (path.empty()) {
    entries.push_back(Json{{"name", "/"}, {"dir", true}, {"size", 0}});
    const std::string home = HomeFolder().string();
    if (home != "/") entries.push_back(Json{{"name", home}, {"dir", true}, {"size", 0}});
    return entries;
  }
  struct Entry {
    std::string name;
    bool dir;
    uint64_t size;
  };
  std::vector<Entry> found;
  std::error_code ec;
  // If the folder cannot be opened, ec is set and the loop never runs, leaving an empty array; an
  // error while advancing ends the listing with what was collected.
  fs::directory_iterator it(fs::path(path), fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code statEc;
    // The entry's is_directory follows links, so a link to a folder is listed as a folder; a
    // failed status counts as a file, and a failed size as 0.
    const bool dir = it->is_directory(statEc);
    uint64_t size = 0;
    if (!dir) {
      std::error_code sizeEc;
      const auto s = it->file_size(sizeEc);
      if (!sizeEc) size = s;
    }
    found.push_back({name, dir, size});
    // The cap applies before sorting, so beyond 5000 entries the kept ones are the first in the
    // directory's own order, not the first by name.
    if (found.size() >= kMaxListingEntries) break;
  }
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
    // Folders sort before files; within each group names compare case-insensitively.
    if (a.dir != b.dir) return a.dir;
    return LessIgnoringCase(a.name, b.name);
  });
  for (const auto& e : found) entries.push_back(Json{{"name", e.name}, {"dir", e.dir}, {"size", e.size}});
  return entries;
}

}  // namespace morvanta
