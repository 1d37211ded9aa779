/*
 * Maps a request target to an opened regular file under a fixed root. Open must come first: it
 * fixes root_ as the real path of an existing folder. Lookup decodes the target into segments with
 * DecodeTargetPath, rejects empty, dot and overlong segments, resolves the joined path with
 * realpath and requires it to lie strictly under root_. It then opens the file without following a
 * final link and checks, through /proc/self/fd, that the descriptor resolves to the same path and
 * is a regular file. The FileHandle moves into the StaticFile result, and ContentTypeFor picks the
 * type from the resolved name.
 */
#include "server/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace morvanta::server {

namespace {

// Longer targets are not names of files we publish.
constexpr size_t kMaxPathBytes = 1024;
// Longer segments are answered 404 before any realpath call.
constexpr size_t kMaxSegmentBytes = 255;

// -1 for any non-hex character, which DecodeTargetPath turns into a malformed target.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// realpath(3); empty when the path does not resolve.
std::string RealPath(const std::string& path) {
  // realpath with a null buffer returns malloc'd memory, so it is released with free.
  std::unique_ptr<char, FreeDeleter> resolved(realpath(path.c_str(), nullptr));
  return resolved ? std::string(resolved.get()) : std::string();
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// Closes its own descriptor before taking the other's; the self-check keeps self-assignment from
// closing the descriptor it keeps.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) close(fd_);
}

int FileHandle::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

std::optional<std::vector<std::string>> DecodeTargetPath(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  target = target.substr(0, target.find('?'));
  if (target.find('#') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> segments;
  std::string current;
  // Starts at 1 to skip the leading slash; each '/' and the end close a segment, so "/a//b/" gives
  // "a", "", "b", "" and the empty ones reach Lookup, which refuses them.
  for (size_t i = 1; i <= target.size(); ++i) {
    if (i == target.size() || target[i] == '/') {
      segments.push_back(std::move(current));
      current.clear();
      continue;
    }
    char c = target[i];
    if (c == '%') {
      // Two characters must follow '%': for "/%4", i is 1, i + 2 is 3, equal to the size, so it is
      // malformed.
      if (i + 2 >= target.size()) return std::nullopt;
      int hi = HexValue(target[i + 1]);
      int lo = HexValue(target[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
      // An encoded slash would join segments behind the check of each one.
      if (c == '/') return std::nullopt;
    }
    const auto u = static_cast<unsigned char>(c);
    // Checked after decoding, so "%00" and "%5C" are refused as well.
    if (u < 0x20 || u == 0x7f || c == '\\') return std::nullopt;
    current.push_back(c);
  }
  return segments;
}

std::string ContentTypeFor(std::string_view name) {
  struct Type {
    const char* suffix;
    const char* type;
  };
  static constexpr Type kTypes[] = {
      {".json", "application/json"},     {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"}, {".txt", "text/plain; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},         {".png", "image/png"},
      {".jpg", "image/jpeg"},            {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},          {".sig", "application/octet-stream"},
  };
  // First matching suffix in table order wins; an unknown suffix falls through to
  // application/octet-stream.
  for (const Type& t : kTypes) {
    if (EndsWith(name, t.suffix)) return t.type;
  }
  return "application/octet-stream";
}

std::unique_ptr<StaticFiles> StaticFiles::Open(const std::string& dir, std::string& error) {
  std::string root = RealPath(dir);
  struct stat st{};
  if (root.empty() || stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "--www " + dir + " is not a folder";
    return nullptr;
  }
  return std::unique_ptr<StaticFiles>(new StaticFiles(std::move(root)));
}

bool StaticFiles::Inside(std::string_view path) const {
  // The trailing slash keeps "/srv/www2/x" from passing as inside "/srv/www"; the strict size test
  // excludes the root itself.
  const std::string prefix = root_ == "/" ? root_ : root_ + "/";
  return path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix;
}

StaticFile StaticFiles::Lookup(std::string_view target) const {
  StaticFile result;
  auto segments = DecodeTargetPath(target);
  if (!segments) {
    result.status = 400;
    return result;
  }
  std::string relative;
  for (const std::string& s : *segments) {
    // Empty segments ("//", a trailing slash: a folder), "." and ".." name
    // nothing we serve.
    if (s.empty() || s == "." || s == ".." || s.size() > kMaxSegmentBytes) return result;
    relative += "/" + s;
  }
  if (relative.size() > kMaxPathBytes) return result;

  // Links are followed only as far as they stay inside the root.
  std::string resolved = RealPath(root_ + relative);
  if (resolved.empty() || !Inside(resolved)) return result;
  // O_NONBLOCK keeps the open of a FIFO from waiting; the S_ISREG test below then refuses it.
  FileHandle file(open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) return result;
  // What was opened, checked again: a link swapped in after the first check
  // is caught here.
  std::string opened = RealPath("/proc/self/fd/" + std::to_string(file.get()));
  struct stat st{};
  if (opened != resolved || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return result;
  result.status = 200;
  result.file = std::move(file);
  result.size = static_cast<uint64_t>(st.st_size);
  // From the resolved name, so a link "a.json" to "b.png" is served as image/png.
  result.contentType = ContentTypeFor(resolved);
  return result;
}

}  // namespace morvanta::server
