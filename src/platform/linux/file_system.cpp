/*
 * Thin POSIX wrappers for file work. Opening refuses a symlink at the last path component, seeks
 * take 64-bit offsets, moves never overwrite, and free space is read from statvfs.
 */
#include "platform/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace morvanta {

std::FILE* OpenFileNoFollow(const std::filesystem::path& path, uint64_t offset) {
  // Offset 0 creates or truncates the file for a fresh write. A positive offset resumes an
  // existing file, which must already exist and keeps its contents.
  const int flags = offset > 0 ? (O_RDWR | O_NOFOLLOW | O_CLOEXEC)
                               : (O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, offset > 0 ? "r+b" : "wb");
  if (!f) {
    ::close(fd);
    return nullptr;
  }
  if (offset > 0 && !SeekFile(f, offset)) {
    std::fclose(f);
    return nullptr;
  }
  return f;
}

bool SeekFile(std::FILE* file, uint64_t offset) {
  return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

MoveResult MoveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // RENAME_NOREPLACE makes the existence check and the move one kernel step, so a target that
  // appears in between is not overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return MoveResult::Moved;
  return errno == EEXIST ? MoveResult::TargetExists : MoveResult::Failed;
}

std::optional<uint64_t> AvailableSpace(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  // f_bavail counts the blocks free to unprivileged users, in units of f_frsize; e.g. 1000 blocks
  // of 4096 bytes give 4,096,000 bytes.
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

}  // namespace morvanta
