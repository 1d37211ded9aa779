#include <gtest/gtest.h>

#include <fstream>

#include "app/old_executable.h"
#include "temp_home.h"

namespace morvanta {
namespace {

using namespace std::chrono_literals;

TEST(OldExecutable, RemovedOrAlreadyGone) {
  testing::TempHome home;
  auto old = home.root() / "morvanta-remote.old";
  std::ofstream(old) << "x";
  EXPECT_TRUE(RemoveLeftoverFile(old, 3, 1ms));
  EXPECT_FALSE(std::filesystem::exists(old));
  // Nothing to remove: done at once.
  EXPECT_TRUE(RemoveLeftoverFile(old, 3, 1ms));
}

TEST(OldExecutable, GivesUpAfterItsAttempts) {
  testing::TempHome home;
  // A non-empty folder under the name cannot be removed as a file.
  auto old = home.root() / "busy.old";
  std::filesystem::create_directories(old / "inside");
  EXPECT_FALSE(RemoveLeftoverFile(old, 3, 1ms));
  EXPECT_TRUE(std::filesystem::exists(old));
}

}  // namespace
}  // namespace morvanta
