/*
 * Checks that the app claims a single instance per user through a socket in the runtime folder.
 * The first ClaimAppInstance becomes owner; later ones hand over a show request and get no
 * instance; Release frees the claim for the next start. Each test runs in a TempHome whose runtime
 * folder holds the socket. Other tests cover junk on the socket, waiting for an old owner to
 * leave, stale files and child processes, and which XDG_RUNTIME_DIR values UserRuntimeDir accepts.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "event_counter.h"
#include "platform/single_instance.h"
#include "platform/user_paths.h"
#include "support/wait_until.h"
#include "temp_home.h"

extern char** environ;

namespace morvanta {
namespace {

using namespace std::chrono_literals;

using Counter = morvanta::testing::EventCounter;

class SingleInstance : public ::testing::Test {
 protected:
  // The runtime folder TempHome provides, the same one UserRuntimeDir returns in the last test.
  std::filesystem::path Runtime() const { return home_.root() / "runtime"; }
  testing::TempHome home_;
};

TEST_F(SingleInstance, LaterStartsHandOverAndAskToBeShown) {
  InstanceClaim first = ClaimAppInstance();
  ASSERT_EQ(first.outcome, InstanceOutcome::Owner) << first.error;
  // Before the window exists the request is dropped without harm.
  EXPECT_EQ(ClaimAppInstance().outcome, InstanceOutcome::HandedOver);

  Counter shown;
  first.instance->SetShowHandler(shown.Handler());
  // Each later start adds one show request, so the count must reach i after the i-th hand-over.
  for (int i = 1; i <= 3; ++i) {
    InstanceClaim later = ClaimAppInstance();
    EXPECT_EQ(later.outcome, InstanceOutcome::HandedOver);
    EXPECT_EQ(later.instance, nullptr);
    EXPECT_TRUE(shown.WaitFor(i, 5s));
  }

  first.instance->Release();
  first.instance->Release();  // twice is harmless
  InstanceClaim next = ClaimAppInstance();
  EXPECT_EQ(next.outcome, InstanceOutcome::Owner);
}

TEST_F(SingleInstance, OnlyTheShowRequestCounts) {
  InstanceClaim first = ClaimAppInstance();
  ASSERT_EQ(first.outcome, InstanceOutcome::Owner);
  Counter shown;
  first.instance->SetShowHandler(shown.Handler());
  // None of these is the show request: other text, a prefix, nothing at all, and the request
  // followed by more bytes.
  for (std::string text : {"hello\n", "sho", "", "show\nmore"}) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The socket the owner listens on, reached directly so that the raw bytes can be chosen.
    std::string path = (Runtime() / "MorvantaRemote-Host.sock").string();
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (!text.empty()) {
      ASSERT_EQ(send(s, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }
    close(s);
  }
  // A real request after the junk still gets through, and only it counts.
  EXPECT_EQ(ClaimAppInstance().outcome, InstanceOutcome::HandedOver);
  EXPECT_TRUE(shown.WaitFor(1, 5s));
  // WaitUntil returns false when the count never goes past 1 within 100 ms.
  EXPECT_FALSE(morvanta::testing::WaitUntil(100ms, [&] { return shown.count() > 1; })) << "only the real request";
}

TEST_F(SingleInstance, WaitingStartTakesOverWhenTheOldOneGoes) {
  InstanceClaim old = ClaimAppInstance();
  ASSERT_EQ(old.outcome, InstanceOutcome::Owner);
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    old.instance->Release();
  });
  // 151 attempts 100 ms apart give about 15 seconds, well past the 300 ms after which the old
  // owner releases.
  InstanceClaim updated = ClaimAppInstance({.attempts = 151, .pause = 100ms});
  releaser.join();
  EXPECT_EQ(updated.outcome, InstanceOutcome::Owner);
}

TEST_F(SingleInstance, LeftoversOfACrashedAppAndChildrenDoNotBlock) {
  // A socket file left behind by an app that died.
  std::ofstream(Runtime() / "MorvantaRemote-Host.sock") << "stale";
  InstanceClaim first = ClaimAppInstance();
  ASSERT_EQ(first.outcome, InstanceOutcome::Owner) << first.error;

  // A process the app started (a viewer) must not inherit the claim.
  char sleepExe[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleepExe, seconds, nullptr};
  pid_t child = -1;
  // The child is started while the claim is held and is still alive when the next claim is made.
  ASSERT_EQ(posix_spawn(&child, sleepExe, nullptr, nullptr, argv, environ), 0);
  first.instance->Release();
  InstanceClaim second = ClaimAppInstance();
  // Owner here means the running child kept nothing that holds the claim.
  EXPECT_EQ(second.outcome, InstanceOutcome::Owner);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

TEST(UserRuntimeDir, UsesOnlyAPrivateFolder) {
  testing::TempHome home;
  std::string error;
  EXPECT_EQ(UserRuntimeDir(error), home.root() / "runtime");

  // The folder used whenever XDG_RUNTIME_DIR is unsuitable; it is named by the user id.
  const std::filesystem::path fallback = "/tmp/morvanta-remote-" + std::to_string(getuid());
  // A relative path, a folder that does not exist, and a world-writable folder (made 0777 below)
  // are each refused.
  for (const char* xdg : {"relative/dir", "/nonexistent/folder", "open"}) {
    SCOPED_TRACE(xdg);
    std::string value = xdg;
    if (value == "open") {
      value = (home.root() / "open").string();
      std::filesystem::create_directory(value);
      chmod(value.c_str(), 0777);
    }
    setenv("XDG_RUNTIME_DIR", value.c_str(), 1);
    EXPECT_EQ(UserRuntimeDir(error), fallback) << error;
    struct stat st{};
    // lstat checks the path itself rather than what a link would point at; it must be a folder
    // only its owner can use.
    ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, getuid());
  }
}

}  // namespace
}  // namespace morvanta
