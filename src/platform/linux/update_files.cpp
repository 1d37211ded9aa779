/*
 * File and process helpers for installing an update: a private per-user download folder, private
 * files created fresh and flushed, renames, moving a downloaded executable over another, and
 * starting a program without waiting for it. Every function reports failure as an errno value, 0
 * meaning success. MoveExecutableIntoPlace takes its permission bits from a reference file,
 * renames when both paths share a file system and otherwise copies beside the target and renames,
 * then syncs the target's folder so the new name survives a crash.
 */
#include "platform/update_files.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace morvanta {

namespace {

// Closes in the destructor unless Close already did; Close lets a caller see the error of the
// final close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports a failed close (a write error may surface there).
  int Close() {
    int fd = fd_;
    fd_ = -1;
    // errno of a failed close, else 0, including when nothing was open.
    return fd >= 0 && close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_;
};

// Owns posix_spawn attributes; when init failed, ok() is false and destroy is not called.
class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// Owns posix_spawn file actions, with the same rule as SpawnAttributes.
class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// Keeps writing after short writes and EINTR; returns errno of the first other failure, or 0.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// fsync on the folder makes a rename or new entry inside it durable.
int SyncDirectoryOf(const std::filesystem::path& path) {
  Fd dir(open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno;
  return fsync(dir.get()) != 0 ? errno : 0;
}

// Copies `from` into a new file `to` with `mode`, flushed to disk.
int CopyFile(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode) {
  // O_NOFOLLOW makes open fail on a link at either name instead of following it.
  Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return errno;
  // O_EXCL means `to` must not exist yet, so callers unlink it first; mode 0600 keeps others out
  // until fchmod sets the final mode.
  Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) return errno;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    if (int e = WriteAll(out.get(), std::string_view(buffer, static_cast<size_t>(n)))) return e;
  }
  if (fchmod(out.get(), mode) != 0 || fsync(out.get()) != 0) return errno;
  return out.Close();
}

}  // namespace

std::filesystem::path UpdateDownloadDir(std::string& error) {
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR is used only when absolute; otherwise /tmp.
  std::filesystem::path base = tmp && tmp[0] == '/' ? tmp : "/tmp";
  std::filesystem::path dir = base / ("MorvantaRemote-" + std::to_string(getuid()));
  // EEXIST is accepted because the checks below decide whether an existing entry is usable.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = dir.string() + ": " + std::strerror(errno);
    return {};
  }
  struct stat st{};
  // lstat, so a link with the folder's name fails the S_ISDIR test instead of being followed.
  if (lstat(dir.c_str(), &st) != 0) {
    error = dir.string() + ": " + std::strerror(errno);
    return {};
  }
  // Any group or other permission bit is refused, so a mode of 0755 fails.
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    error = dir.string() + " is not a private folder of this user";
    return {};
  }
  return dir;
}

int WritePrivateFile(const std::filesystem::path& path, std::string_view data) {
  // A link or someone else's file under the name is removed, not written through.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
  // If something reappears under the name between unlink and open, O_EXCL makes the open fail
  // rather than reuse it.
  Fd out(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) return errno;
  if (int e = WriteAll(out.get(), data)) return e;
  if (fsync(out.get()) != 0) return errno;
  return out.Close();
}

int RemoveFileIfPresent(const std::filesystem::path& path) {
  return unlink(path.c_str()) != 0 && errno != ENOENT ? errno : 0;
}

int RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename replaces an existing `to` in one step; across file systems it fails with EXDEV.
  return rename(from.c_str(), to.c_str()) != 0 ? errno : 0;
}

int MoveExecutableIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to,
                            const std::filesystem::path& modeOf) {
  struct stat st{};
  if (stat(modeOf.c_str(), &st) != 0) return errno;
  // The permission bits only: no set-user or set-group bit on a downloaded file.
  const mode_t mode = st.st_mode & 0777;
  if (chmod(from.c_str(), mode) != 0) return errno;
  // Same file system: one rename, then the folder is synced.
  if (rename(from.c_str(), to.c_str()) == 0) return SyncDirectoryOf(to);
  if (errno != EXDEV) return errno;
  // Another file system: copy next to the target, then rename in one step.
  std::filesystem::path staging = to;
  staging += ".new";
  // A leftover .new from an earlier attempt would make CopyFile's O_EXCL open fail.
  unlink(staging.c_str());
  if (int e = CopyFile(from, staging, mode)) {
    unlink(staging.c_str());
    return e;
  }
  if (rename(staging.c_str(), to.c_str()) != 0) {
    int e = errno;
    unlink(staging.c_str());
    return e;
  }
  // `from` is removed only once the new file is in place, and a failure to remove it is ignored.
  unlink(from.c_str());
  return SyncDirectoryOf(to);
}

// Returns posix_spawn's error code, or 0; the child's pid is not kept and the child is never
// waited for.
int StartIndependentProcess(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  SpawnAttributes attr;
  SpawnActions actions;
  if (!attr.ok() || !actions.ok()) return ENOMEM;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no blocked signals and every signal at its default action, whatever this
  // process blocks or ignores.
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Sockets, the instance lock and the like stay with this process.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  std::vector<std::string> argStrings;
  argStrings.push_back(exe.string());
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into argStrings, which outlives the posix_spawn call; argv[0] is the executable
  // path itself.
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawn(&pid, exe.c_str(), actions.get(), attr.get(), argv.data(), environ);
}

}  // namespace morvanta
