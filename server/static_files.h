#pragma once
// The static files of `--www DIR` (update manifests and executables): maps a
// request target to a regular file inside DIR and opens it. Nothing outside
// DIR is ever opened: no "..", no encoded dots or slashes that become them,
// no link that leads out, no folders (and so no listings).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta::server {

// An open file descriptor, closed with its owner.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.Release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; this object no longer closes it.
  int Release();

 private:
  int fd_ = -1;
};

struct StaticFile {
  int status = 404;  // 200, 400 (malformed target) or 404 (anything not served)
  FileHandle file;   // open for reading when 200
  uint64_t size = 0;
  std::string contentType;
};

// The decoded path segments of a request target ("/a/b%2Ejson?x" gives
// "a", "b.json"); the query is ignored. std::nullopt for a malformed target:
// not starting with "/", a bad percent escape, a control character, NUL or
// a backslash after decoding.
std::optional<std::vector<std::string>> DecodeTargetPath(std::string_view target);

// The Content-Type for a file name, by its extension.
std::string ContentTypeFor(std::string_view name);

class StaticFiles {
 public:
  // The folder must exist; its real path becomes the root. Null with `error`.
  static std::unique_ptr<StaticFiles> Open(const std::string& dir, std::string& error);

  // The regular file a target names inside the root, opened; 400 or 404 otherwise.
  StaticFile Lookup(std::string_view target) const;

  const std::string& root() const { return root_; }

 private:
  explicit StaticFiles(std::string root) : root_(std::move(root)) {}
  bool Inside(std::string_view path) const;

  std::string root_;
};

}  // namespace morvanta::server
