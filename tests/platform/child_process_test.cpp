#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "platform/status_reports.h"
#include "temp_home.h"

using namespace morvanta;
using namespace std::chrono_literals;

namespace {

std::optional<int> WaitExit(ChildProcess& child) {
  for (int i = 0; i < 500; ++i) {
    if (auto code = child.PollExit()) return code;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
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

}  // namespace
