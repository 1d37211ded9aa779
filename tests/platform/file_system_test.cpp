/*
 * Runs the file helpers in a throwaway folder from TempHome and reads every result back from disk.
 * OpenFileNoFollow creates a file, resumes it at an offset or empties it for a fresh start, and
 * refuses symbolic links and missing files. MoveNoReplace refuses an occupied target, and
 * AvailableSpace answers only for existing folders.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "platform/file_system.h"
#include "support/temp_home.h"

using namespace morvanta;
namespace fs = std::filesystem;

namespace {

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Lets unique_ptr fclose each handle as its block ends, so the written bytes are flushed before
// Read checks them.
struct Closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, Closer>;

}  // namespace

TEST(FileSystem, OpenNoFollowCreatesResumesAndNeverWritesThroughALink) {
  morvanta::testing::TempHome home;
  const fs::path dir = home.root();
  const fs::path partial = dir / "a.part";
  {
    File f(OpenFileNoFollow(partial, 0));
    ASSERT_TRUE(f);
    std::fputs("hello", f.get());
  }
  {
    // Resuming at 3 keeps "hel" and writes "p!" over "lo", giving "help!", so a resume does not
    // truncate.
    File f(OpenFileNoFollow(partial, 3));  // resume after "hel"
    ASSERT_TRUE(f);
    std::fputs("p!", f.get());
  }
  EXPECT_EQ(Read(partial), "help!");
  {
    File f(std::fopen(partial.c_str(), "rb"));
    ASSERT_TRUE(SeekFile(f.get(), 3));
    EXPECT_EQ(std::fgetc(f.get()), 'p');
  }
  {
    File f(OpenFileNoFollow(partial, 0));  // a fresh start empties it
    ASSERT_TRUE(f);
  }
  EXPECT_EQ(Read(partial), "");

  Write(dir / "victim", "keep");
  // Both a fresh open and a resume through the link must fail and leave the link's target
  // untouched.
  for (uint64_t offset : {uint64_t{0}, uint64_t{2}}) {
    fs::remove(dir / "link.part");
    fs::create_symlink(dir / "victim", dir / "link.part");
    EXPECT_EQ(OpenFileNoFollow(dir / "link.part", offset), nullptr) << offset;
    EXPECT_EQ(Read(dir / "victim"), "keep") << offset;
  }
  EXPECT_EQ(OpenFileNoFollow(dir / "missing" / "x", 0), nullptr);
  EXPECT_EQ(OpenFileNoFollow(dir / "absent.part", 4), nullptr);  // resume needs the file
}

TEST(FileSystem, MoveNeverReplaces) {
  morvanta::testing::TempHome home;
  const fs::path dir = home.root();
  Write(dir / "from", "new");
  Write(dir / "taken", "old");
  EXPECT_EQ(MoveNoReplace(dir / "from", dir / "taken"), MoveResult::TargetExists);
  EXPECT_EQ(Read(dir / "taken"), "old");
  EXPECT_EQ(Read(dir / "from"), "new");
  EXPECT_EQ(MoveNoReplace(dir / "from", dir / "free"), MoveResult::Moved);
  EXPECT_EQ(Read(dir / "free"), "new");
  EXPECT_FALSE(fs::exists(dir / "from"));
  // A missing source gives Failed, which is not the same result as TargetExists.
  EXPECT_EQ(MoveNoReplace(dir / "from", dir / "other"), MoveResult::Failed);  // gone already
}

TEST(FileSystem, AvailableSpaceOfAFolderAndOfNothing) {
  morvanta::testing::TempHome home;
  EXPECT_TRUE(AvailableSpace(home.root()).has_value());
  EXPECT_FALSE(AvailableSpace(home.root() / "no" / "such").has_value());
}
