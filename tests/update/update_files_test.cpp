// The file and process operations of the self-update on the real system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/update_files.h"
#include "support/wait_until.h"
#include "temp_home.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that does not exist yet gives an empty string, and the
// polling loop further down relies on that while the child's output is still missing.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat so that a symbolic link reports its own mode and not its target's. Masking with 07777
// keeps the set-user, set-group and sticky bits, so 04750 and 0750 stay distinct.
mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(UpdateFiles, DownloadFolderIsPrivate) {
  testing::TempHome home;
  // Pointing TMPDIR at the temporary home makes the download folder appear there, named with the
  // real user id; uid 1000 gives MorvantaRemote-1000.
  setenv("TMPDIR", home.root().c_str(), 1);
  std::string error;
  fs::path dir = UpdateDownloadDir(error);
  ASSERT_EQ(dir, home.root() / ("MorvantaRemote-" + std::to_string(getuid()))) << error;
  EXPECT_EQ(ModeOf(dir), 0700u);
  // A second call finds the already existing private folder and returns the same path rather than
  // failing.
  EXPECT_EQ(UpdateDownloadDir(error), dir) << "found again";

  // A folder others may write into, or a link in its place, is not used.
  fs::permissions(dir, fs::perms::all);
  // fs::perms::all is mode 0777, so the folder is now writable by others. The call then returns an
  // empty path and puts the reason into error.
  EXPECT_TRUE(UpdateDownloadDir(error).empty());
  EXPECT_NE(error.find("not a private folder"), std::string::npos);
  fs::remove(dir);
  fs::create_directory(home.root() / "elsewhere");
  // The folder is replaced by a directory symlink to a real directory; that is refused as well,
  // even though the link's target exists.
  fs::create_directory_symlink(home.root() / "elsewhere", dir);
  EXPECT_TRUE(UpdateDownloadDir(error).empty());
  // Restores the default temporary folder for later tests in the same process.
  unsetenv("TMPDIR");
}

TEST(UpdateFiles, WrittenFileIsPrivateAndNeverWrittenThroughALink) {
  testing::TempHome home;
  fs::path target = home.root() / "victim";
  std::ofstream(target) << "untouched";
  fs::path file = home.root() / "MorvantaRemote-0.7.5";
  // The download name is planted as a symlink to another file. Writing must replace the link with
  // a new regular file and leave the link's target as it was.
  fs::create_symlink(target, file);
  ASSERT_EQ(WritePrivateFile(file, "new program"), 0);
  EXPECT_EQ(ReadAll(target), "untouched");
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(ReadAll(file), "new program");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(RemoveFileIfPresent(file), 0);
  // Removing an absent file still returns 0, so calling the removal twice is harmless.
  EXPECT_EQ(RemoveFileIfPresent(file), 0) << "already gone counts as removed";
}

// Moves a download over an executable, within one file system and, where
// /dev/shm is another one, across file systems.
TEST(UpdateFiles, MovedIntoPlaceWithTheModeOfTheRunningExecutable) {
  testing::TempHome home;
  std::vector<fs::path> sources = {home.root() / "download"};
  struct stat shm{}, tmp{};
  std::string shmDir;
  // The second source is added only when /dev/shm exists, lies on a different device (st_dev
  // differs) and is writable. Across devices rename(2) fails, so that pass cannot be a plain
  // rename; otherwise the loop runs once.
  if (stat("/dev/shm", &shm) == 0 && stat(home.root().c_str(), &tmp) == 0 && shm.st_dev != tmp.st_dev &&
      access("/dev/shm", W_OK) == 0) {
    std::string pattern = "/dev/shm/mr-update-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable buffer; it returns the
    // created folder's path.
    shmDir = mkdtemp(pattern.data());
    sources.push_back(fs::path(shmDir) / "download");
  }
  for (const fs::path& source : sources) {
    fs::path exe = home.root() / "morvanta-remote";
    fs::path old = home.root() / "morvanta-remote.old";
    std::ofstream(old) << "old program";
    // 04750 is the set-user bit plus rwxr-x---. The installed file must take the 0750 part but not
    // the set-user bit.
    ASSERT_EQ(chmod(old.c_str(), 04750), 0);
    std::ofstream(exe) << "stale";
    ASSERT_EQ(WritePrivateFile(source, "new program"), 0);
    ASSERT_EQ(MoveExecutableIntoPlace(source, exe, old), 0) << source;
    EXPECT_EQ(ReadAll(exe), "new program") << source;
    EXPECT_EQ(ModeOf(exe), 0750u) << source << ": permission bits kept, no set-user bit";
    EXPECT_FALSE(fs::exists(source)) << source;
    EXPECT_FALSE(fs::exists(home.root() / "morvanta-remote.new")) << source;
    // The first move consumed the source, so a second move has nothing to move; it must fail and
    // leave the installed file unchanged.
    EXPECT_NE(MoveExecutableIntoPlace(source, exe, old), 0) << "nothing left to move";
    EXPECT_EQ(ReadAll(exe), "new program");
  }
  // /dev/shm is outside the temporary home, so its folder is removed by hand.
  if (!shmDir.empty()) fs::remove_all(shmDir);
}

TEST(UpdateFiles, StartedProcessGetsItsArgumentsAndNoOtherDescriptors) {
  testing::TempHome home;
  fs::path out = home.root() / "out";
  int fds[2];
  // A plain pipe has no close-on-exec flag, so its ends would pass into any child that is started.
  ASSERT_EQ(pipe(fds), 0);  // without close-on-exec
  // Descriptor 50 is a fixed number that the script can look for as /proc/self/fd/50.
  ASSERT_EQ(dup2(fds[1], 50), 50);
  std::string script = "echo \"$1 $2\"; if [ -e /proc/self/fd/50 ]; then echo open; else echo closed; fi";
  // With sh -c, the word after the script ("sh") becomes $0, so $1 and $2 are --updated and
  // --dark. The braces send both echo lines into out.
  ASSERT_EQ(StartIndependentProcess("/bin/sh", {"-c", "{ " + script + "; } > " + out.string(), "sh", "--updated", "--dark"}),
            0);
  close(50);
  close(fds[0]);
  // The parent closes its own copies right after the start, so only an inherited copy could still
  // show as open in the child.
  close(fds[1]);
  std::string got;
  // The started process is not waited for, so the output file is polled every 50 ms for up to 5 s.
  morvanta::testing::WaitUntil(std::chrono::seconds(5), [&] {
    got = ReadAll(out);
    // The search for a second newline starts one past the first. For "x\n" it starts at 2 and
    // finds none, so the wait goes on.
    return got.find('\n', got.find('\n') + 1) != std::string::npos;  // both lines written
  }, std::chrono::milliseconds(50));
  EXPECT_EQ(got, "--updated --dark\nclosed\n");
  // A path that does not exist is reported as a nonzero result by the starting call itself.
  EXPECT_NE(StartIndependentProcess(home.root() / "missing", {}), 0);
}

}  // namespace
}  // namespace morvanta
