/*
 * Checks that Log lines go to the innermost live LogCapture and to standard output once no capture
 * is left. Lines logged from several threads must arrive whole. The support WaitUntil must return
 * true as soon as its predicate holds, and false only after its deadline.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

using namespace morvanta;
using morvanta::testing::LogCapture;

TEST(Log, LinesGoToTheSinkInPlaceAndBackToStandardOutputAfter) {
  ::testing::internal::CaptureStdout();
  {
    LogCapture outer;
    Log("[app] one");
    {
      LogCapture inner;
      // The two-argument form writes "[area] text". This line goes only to the inner capture and
      // never reaches the outer one.
      Log("net", "two");
      EXPECT_EQ(inner.Lines(), std::vector<std::string>{"[net] two"});
    }
    Log("[app] three");
    EXPECT_EQ(outer.Lines(), (std::vector<std::string>{"[app] one", "[app] three"}));
    EXPECT_EQ(outer.Text(), "[app] one\n[app] three\n");
    EXPECT_EQ(outer.Count("[app]"), 2u);
    EXPECT_FALSE(outer.Contains("two"));
    // Take returns the captured text and empties the capture.
    EXPECT_EQ(outer.Take(), "[app] one\n[app] three\n");
    EXPECT_TRUE(outer.Lines().empty());
  }
  // No capture is alive any more, so the line reaches the captured standard output.
  Log("[app] four");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[app] four\n");
}

TEST(Log, LinesFromManyThreadsArriveWhole) {
  LogCapture capture;
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string area{'t', static_cast<char>('0' + t)};
      const std::string text(64, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Log(area, text);
    });
  }
  for (auto& thread : threads) thread.join();
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  for (const auto& line : lines) {
    // Each line is "[tN] " (five characters) followed by 64 copies of one letter. Any other size
    // or a mix of letters would mean two writes interleaved.
    ASSERT_EQ(line.size(), 5u + 64u) << line;
    // line[2] is the thread's digit, which selects the letter that thread wrote.
    char c = static_cast<char>('a' + (line[2] - '0'));
    EXPECT_EQ(line.substr(5), std::string(64, c)) << line;
  }
}

TEST(WaitUntil, TrueOnceThePredicateHoldsFalseAtTheDeadline) {
  std::atomic<bool> set{false};
  std::thread setter([&] { set = true; });
  EXPECT_TRUE(morvanta::testing::WaitUntil(std::chrono::seconds(10), [&] { return set.load(); }));
  setter.join();
  auto start = std::chrono::steady_clock::now();
  // Here the deadline is a time point rather than a duration, and an always-false predicate must
  // keep waiting until it has passed.
  EXPECT_FALSE(morvanta::testing::WaitUntil(start + std::chrono::milliseconds(20), [] { return false; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}
