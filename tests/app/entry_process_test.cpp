// The real morvanta-remote executable, started as a child process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "event_counter.h"
#include "platform/display.h"
#include "platform/single_instance.h"
#include "subprocess.h"
#include "support/wait_until.h"
#include "temp_home.h"

namespace morvanta {
namespace {

using namespace std::chrono_literals;
using testing::EnvironmentWith;
using testing::ProcessResult;
using testing::RunProcess;
using testing::Subprocess;

const std::string kExe = MORVANTA_REMOTE_EXE;
const std::string kAppBanner = "Morvanta Remote 0.7.4 (app)\n";
const std::string kRefusal = "viewer must be started from the Morvanta Remote app\n";
const std::string kSecret(64, 'a');

using EnvChanges = std::map<std::string, std::optional<std::string>>;

// No display and none of the hand-over variables unless a case sets them.
EnvChanges BaseEnv() {
  return {{"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"KVX_PW", std::nullopt},
          {"KVX_SEC", std::nullopt},
          {"MORVANTA_SERVER", std::nullopt}};
}

ProcessResult RunExe(const std::vector<std::string>& args, EnvChanges changes = {}) {
  EnvChanges env = BaseEnv();
  for (auto& [k, v] : changes) env[k] = v;
  std::vector<std::string> argv = {kExe};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, EnvironmentWith(env));
}

class EntryProcess : public ::testing::Test {
 protected:
  testing::TempHome home_;  // private runtime folder for the instance lock
};

TEST_F(EntryProcess, RolesExitCodesAndConsoleTexts) {
  const EnvChanges creds = {{"KVX_PW", "abcd-2345-wxyz"}, {"KVX_SEC", kSecret}};
  EnvChanges longPassword = creds;
  longPassword["KVX_PW"] = std::string(256, 'p');
  EnvChanges onlyPassword = {{"KVX_PW", "abcd-2345-wxyz"}};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    EnvChanges env;
    int exitCode;
    std::string err;          // exact standard error
    std::string outPrefix;    // standard output starts with this ("" : must be empty)
  } cases[] = {
      // Without a display the app stops right after its banner.
      {"no arguments: app", {}, {}, 1, kNoDisplayText, kAppBanner},
      {"--host: app", {"--host"}, {}, 1, kNoDisplayText, kAppBanner},
      {"--connect without value: app", {"--connect"}, {}, 1, kNoDisplayText, kAppBanner},
      {"unknown option", {"--Connect", "123456789"}, {}, 2, "Unknown option: --Connect\n", ""},
      {"unknown after known", {"--relay", "-x"}, {}, 2, "Unknown option: -x\n", ""},
      {"viewer without variables", {"--connect", "123456789", "--from", "987654321"}, {}, 2, kRefusal, ""},
      {"viewer without secret", {"--connect", "123456789", "--from", "987654321"}, onlyPassword, 2, kRefusal,
       ""},
      {"viewer with eight-digit --from", {"--connect", "123456789", "--from", "98765432"}, creds, 2, kRefusal, ""},
      {"viewer without --from", {"--id", "123456789"}, creds, 2, kRefusal, ""},
      {"viewer with a password too long", {"--connect", "123456789", "--from", "987654321"}, longPassword, 2,
       kRefusal, ""},
      {"insecure signalling, app", {}, {{"MORVANTA_SERVER", "ws://127.0.0.1:1"}}, 2, "signaling must use wss://\n",
       ""},
      {"insecure signalling, viewer",
       {"--connect", "123456789", "--from", "987654321"},
       {{"MORVANTA_SERVER", "http://127.0.0.1:1"}, {"KVX_PW", "x"}, {"KVX_SEC", kSecret}},
       2,
       "signaling must use wss://\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = RunExe(c.args, c.env);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.err, c.err);
    if (c.outPrefix.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.out.rfind(c.outPrefix, 0), 0u) << r.out;
    }
  }
}

TEST_F(EntryProcess, ViewerWithCredentialsStartsAndPrintsItsBanner) {
  struct Case {
    std::vector<std::string> args;
    std::string banner;
  } cases[] = {
      {{"--connect", "123456789", "--from", "987654321", "--notify", "77"},
       "Morvanta Remote 0.7.4 VIEWER -> 123456789\n"},
      {{"--id", "123456789", "--from", "987654321", "--relay"},
       "Morvanta Remote 0.7.4 VIEWER -> 123456789 [force relay]\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunExe(c.args, {{"KVX_PW", "QRST uvwx yzab"}, {"KVX_SEC", kSecret}});
    EXPECT_EQ(r.exitCode, 1);  // no display: the credentials were accepted, the window cannot open
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.err, kNoDisplayText);
    EXPECT_NE(r.out.find(c.banner), std::string::npos) << r.out;
    // Neither secret ever reaches the console.
    EXPECT_EQ(r.out.find("uvwx"), std::string::npos);
    EXPECT_EQ(r.out.find(kSecret), std::string::npos);
  }
}

// The test process holds the app instance, as a running app would: it counts
// the "show yourself" requests that reach it.
class ShowRequests : public morvanta::testing::EventCounter {
 public:
  void Install(AppInstance& instance) { instance.SetShowHandler(Handler()); }
};

TEST_F(EntryProcess, SecondStartHandsOverToTheRunningApp) {
  InstanceClaim first = ClaimAppInstance();
  ASSERT_EQ(first.outcome, InstanceOutcome::Owner) << first.error;
  ShowRequests requests;
  requests.Install(*first.instance);

  ProcessResult second = RunExe({"--dark"});
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.out, "");  // it never became the app
  EXPECT_TRUE(requests.WaitFor(1, 5s));

  // A viewer is not an app start: it never asks the app to show itself.
  RunExe({"--connect", "123456789", "--from", "987654321"});
  EXPECT_FALSE(morvanta::testing::WaitUntil(200ms, [&] { return requests.count() > 1; }));
}

TEST_F(EntryProcess, UpdatedStartWaitsForTheOldAppToGo) {
  InstanceClaim old = ClaimAppInstance();
  ASSERT_EQ(old.outcome, InstanceOutcome::Owner) << old.error;
  ShowRequests requests;
  requests.Install(*old.instance);

  EnvChanges env = BaseEnv();
  Subprocess updated({kExe, "--updated"}, EnvironmentWith(env));
  ASSERT_TRUE(updated.started());
  std::this_thread::sleep_for(700ms);
  old.instance->Release();
  ProcessResult r = updated.Wait(30s);
  EXPECT_EQ(r.exitCode, 1);  // it became the app, which has no display here
  EXPECT_EQ(r.err, kNoDisplayText);
  EXPECT_EQ(r.out.rfind(kAppBanner, 0), 0u) << r.out;
  EXPECT_EQ(requests.count(), 0);
}

// An X server of our own on a free display number.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0",
                                     "1024x768x24"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (pid_ > 0 && poll(&p, 1, 10000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

std::string Xdotool(const std::string& display, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, EnvironmentWith({{"DISPLAY", display}}), 10s).out;
}

// Waits for the window titled exactly "Morvanta Remote" and presses Enter in
// it, as a user dismissing a message box would. False when none appeared.
bool DismissMessageBox(const std::string& display) {
  std::string window;
  morvanta::testing::WaitUntil(20s, [&] {
    window = Xdotool(display, {"search", "--name", "^Morvanta Remote$"});
    return !window.empty();
  }, 100ms);
  if (window.empty()) return false;
  window = window.substr(0, window.find('\n'));
  Xdotool(display, {"windowfocus", "--sync", window, "key", "Return"});
  return true;
}

// First start with the server unreachable: the registration fails, the box
// says so, and once the user has dismissed it the app ends with exit code 1.
TEST_F(EntryProcess, FailedRegistrationShowsTheBoxThenExitsWithOne) {
  ASSERT_TRUE(access("/usr/bin/Xvfb", X_OK) == 0 && access("/usr/bin/xdotool", X_OK) == 0)
      << "Xvfb or xdotool missing (scripts/install-deps installs them)";
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  EnvChanges env = BaseEnv();
  env["DISPLAY"] = x.display();
  env["MORVANTA_SERVER"] = "wss://127.0.0.1:1";  // nothing listens there
  Subprocess app({kExe}, EnvironmentWith(env));
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(DismissMessageBox(x.display())) << "no message box appeared";
  ProcessResult r = app.Wait(20s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Morvanta Remote could not get an ID from the server:\nregistration failed (HTTP 0)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.rfind(kAppBanner, 0), 0u) << r.out;
}

TEST_F(EntryProcess, UnknownOptionShowsAMessageBoxWhenADisplayExists) {
  ASSERT_TRUE(access("/usr/bin/Xvfb", X_OK) == 0 && access("/usr/bin/xdotool", X_OK) == 0)
      << "Xvfb or xdotool missing (scripts/install-deps installs them)";
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  EnvChanges env = BaseEnv();
  env["DISPLAY"] = x.display();
  Subprocess app({kExe, "--bogus"}, EnvironmentWith(env));
  ASSERT_TRUE(app.started());

  std::string window;
  morvanta::testing::WaitUntil(20s, [&] {
    window = Xdotool(x.display(), {"search", "--name", "^Morvanta Remote$"});
    return !window.empty();
  }, 100ms);
  ASSERT_FALSE(window.empty()) << "no message box appeared";
  window = window.substr(0, window.find('\n'));
  // The box holds the process until the user closes it.
  Xdotool(x.display(), {"windowfocus", "--sync", window, "key", "Return"});
  ProcessResult r = app.Wait(20s);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("Unknown option: --bogus\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace morvanta
