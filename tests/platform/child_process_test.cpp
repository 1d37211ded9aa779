#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "platform/status_reports.h"
#include "platform/user_paths.h"
#include "support/wait_until.h"
#include "temp_home.h"

using namespace morvanta;
using namespace std::chrono_literals;

namespace {

std::optional<int> WaitExit(ChildProcess& child) {
  std::optional<int> code;
  morvanta::testing::WaitUntil(5s, [&] { return (code = child.PollExit()).has_value(); });
  return code;
}

TEST(ChildProcess, SecretsReachOnlyTheChildAndExitCodesComeBack) {
  morvanta::testing::TempHome home;
  auto out = home.root() / "env.txt";
  std::string error;
  auto child = StartChildProcess("/bin/sh", std::vector<std::string>{"-c", "echo \"$KVX_PW|$KVX_SEC\" > \"$1\"; exit 3", "sh", out.string()},
                                 {{"KVX_PW", "pass word; $(rm -rf /)"}, {"KVX_SEC", "s3cret"}}, error);
  ASSERT_TRUE(child) << error;
  EXPECT_EQ(WaitExit(*child), 3);
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "pass word; $(rm -rf /)|s3cret");  // arguments and values are never run through a shell
  EXPECT_EQ(std::getenv("KVX_PW"), nullptr);
  EXPECT_EQ(std::getenv("KVX_SEC"), nullptr);
  EXPECT_FALSE(StartChildProcess("/nonexistent/viewer", {}, {}, error));
}

// The app starts its viewer from its own file: after an upgrade has replaced
// that file on disk, the viewer still starts, of the app's own version. The
// test runs a copy of itself, which replaces its file and then starts itself.
TEST(ChildProcess, ThisProgramStartsAfterItsFileIsReplaced) {
  std::string error;
  if (std::getenv("MR_TEST_REPLACED_SELF")) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    ASSERT_TRUE(std::filesystem::remove(self));
    std::ofstream(self) << "not a program\n";
    auto child = StartThisProgram({"--gtest_list_tests"}, {}, error);
    ASSERT_TRUE(child) << error;
    std::optional<int> code;
    morvanta::testing::WaitUntil(20s, [&] { return (code = child->PollExit()).has_value(); });
    EXPECT_EQ(code, 0);
    return;
  }
  morvanta::testing::TempHome home;
  const auto copy = home.root() / "copy";
  std::filesystem::copy_file("/proc/self/exe", copy);
  auto child = StartChildProcess(copy, {"--gtest_filter=ChildProcess.ThisProgramStartsAfterItsFileIsReplaced"},
                                 {{"MR_TEST_REPLACED_SELF", "1"}}, error);
  ASSERT_TRUE(child) << error;
  std::optional<int> code;
  morvanta::testing::WaitUntil(40s, [&] { return (code = child->PollExit()).has_value(); });
  EXPECT_EQ(code, 0);
}

// The app holds sockets (signalling, peer connections) and files; none of them may
// stay open in the viewer, whether or not it was opened close-on-exec.
TEST(ChildProcess, InheritsOnlyItsStandardDescriptors) {
  int inheritable[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, inheritable), 0);  // no SOCK_CLOEXEC
  int file = ::open("/dev/null", O_RDONLY);                          // no O_CLOEXEC
  ASSERT_GE(file, 0);
  std::string error;
  auto child = StartChildProcess("/bin/sleep", std::vector<std::string>{"30"}, {}, error);
  ASSERT_TRUE(child) << error;
  // posix_spawn returns once the child has executed the program. The program
  // itself may hold a descriptor of its own for a moment (its locale files),
  // so what is compared is where the child's descriptors lead: none may be an
  // object this process holds beyond 0, 1 and 2.
  auto target = [](const std::filesystem::path& link) {
    std::error_code ec;
    auto to = std::filesystem::read_symlink(link, ec);
    return ec ? std::string() : to.string();
  };
  std::set<std::string> ours;
  for (int fd : {inheritable[0], inheritable[1], file}) ours.insert(target("/proc/self/fd/" + std::to_string(fd)));
  std::set<std::string> inherited, standard;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child->pid()) + "/fd")) {
    const std::string name = entry.path().filename().string();
    if (name == "0" || name == "1" || name == "2")
      standard.insert(name);
    else if (ours.count(target(entry.path())))
      inherited.insert(name);
  }
  EXPECT_TRUE(inherited.empty()) << *inherited.begin();
  std::set<std::string> expected;  // those of 0, 1 and 2 that this process has open
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) expected.insert(std::to_string(fd));
  EXPECT_EQ(standard, expected);
  ::kill(child->pid(), SIGKILL);
  WaitExit(*child);
  ::close(inheritable[0]);
  ::close(inheritable[1]);
  ::close(file);
}

TEST(StatusReports, ReportsArriveInOrderAndUnreachableAppsFailFast) {
  morvanta::testing::TempHome home;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::string error;
  auto listener = ListenForStatusReports(
      [&](std::string text) {
        std::lock_guard<std::mutex> lock(mu);
        got.push_back(std::move(text));
        cv.notify_all();
      },
      error);
  ASSERT_TRUE(listener) << error;
  const auto self = static_cast<unsigned long long>(::getpid());
  std::string big(600, 'x');
  for (const std::string& text : {std::string("contacting partner"), std::string("verified - code 042 917"), big})
    EXPECT_TRUE(SendStatusReport(self, text));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got.size() == 3; }));
  }
  EXPECT_EQ(got[0], "contacting partner");
  EXPECT_EQ(got[1], "verified - code 042 917");
  EXPECT_EQ(got[2], big);  // the app decides what it shows

  listener.reset();
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(SendStatusReport(self, "closed"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// Started again as the child of SocketFilesDoNotOutliveTheirApp, this
// program listens for reports until a signal ends it, and runs no tests.
const bool kListenerChild = [] {
  if (!std::getenv("MR_STATUS_LISTENER_CHILD")) return false;
  std::string error;
  auto listener = ListenForStatusReports([](std::string) {}, error);
  if (!listener) ::_exit(3);
  std::this_thread::sleep_for(30s);
  ::_exit(0);
}();

std::filesystem::path SocketFileOf(long long pid) {
  std::string error;
  return UserRuntimeDir(error) / ("status-" + std::to_string(pid) + ".sock");
}

// Leaves a socket file behind, as an app ended by SIGKILL would.
void MakeSocketFile(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

// The app's socket file goes when the app is ended with SIGTERM or SIGINT
// (which still end it), and a new app removes the files of apps that no
// longer run, but not those of running ones or other files.
TEST(StatusReports, SocketFilesDoNotOutliveTheirApp) {
  morvanta::testing::TempHome home;
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    std::string error;
    auto child = StartChildProcess(std::filesystem::read_symlink("/proc/self/exe"), {},
                                   {{"MR_STATUS_LISTENER_CHILD", "1"}}, error);
    ASSERT_TRUE(child) << error;
    const auto socket = SocketFileOf(child->pid());
    ASSERT_TRUE(morvanta::testing::WaitUntil(5s, [&] { return std::filesystem::exists(socket); }));
    ::kill(child->pid(), sig);
    EXPECT_EQ(WaitExit(*child), 128 + sig);  // the signal still ends the process
    EXPECT_FALSE(std::filesystem::exists(socket));
  }

  // A process that has ended: its id is free.
  std::string error;
  auto ended = StartChildProcess("/bin/true", {}, {}, error);
  ASSERT_TRUE(ended) << error;
  const long long deadPid = ended->pid();
  ASSERT_EQ(WaitExit(*ended), 0);
  const auto stale = SocketFileOf(deadPid);
  const auto running = SocketFileOf(::getppid());
  const auto unrelated = stale.parent_path() / ("status-" + std::to_string(deadPid) + ".sock.keep");
  MakeSocketFile(stale);
  MakeSocketFile(running);
  std::ofstream(unrelated) << "x";
  auto listener = ListenForStatusReports([](std::string) {}, error);
  ASSERT_TRUE(listener) << error;
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(running));
  EXPECT_TRUE(std::filesystem::exists(unrelated));
  EXPECT_TRUE(std::filesystem::exists(SocketFileOf(::getpid())));
  listener.reset();
  EXPECT_FALSE(std::filesystem::exists(SocketFileOf(::getpid())));
}

}  // namespace
