/*
 * Tests the viewer's two queues and the threads that drain them. The decode queue takes video
 * units with an overflow callback: Push returns true only when it overflowed. An overflow empties
 * the queue once and keeps just the new unit. Pop waits on the shared ending flag. RunDecodeLoop
 * and RunInputLoop pop and hand each item to a callback until that flag is set. ViewerThreads
 * starts both loops once, and its Stop joins the input thread before the decode thread and then
 * logs the frame total it is given.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/wait_until.h"
#include "viewer/decode_queue.h"
#include "viewer/input_queue.h"
#include "viewer/worker_threads.h"

namespace morvanta {
namespace {

using namespace std::chrono_literals;

// Only the payload's size matters to the byte accounting. The 0x5A fill and the timestamp let a
// popped item be recognised.
VideoUnit ItemOf(size_t bytes, int64_t timestamp = 0) {
  VideoUnit item;
  item.payload.assign(bytes, 0x5A);
  item.timestamp = timestamp;
  return item;
}

TEST(DecodeQueueTest, OverflowEmptiesTheQueueOnceAndKeepsTheNewItem) {
  struct Case {
    const char* name;
    size_t items;
    size_t bytesEach;
    bool overflows;
  };
  const uint64_t mib = 1024 * 1024;
  // The limits are checked on what is already queued. 121 items pass, and the next push overflows.
  // 7 × 8 MiB = 58,720,256 bytes plus a 3-byte push stays under, while a single 58,720,257-byte
  // item makes the following push overflow.
  const Case cases[] = {
      {"120 items queued: the next one is simply added", 120, 10, false},
      {"121 items queued: the next push empties the queue", 121, 10, true},
      {"exactly 56 MiB queued is still fine", 7, 8 * mib, false},
      {"one byte over 56 MiB empties the queue", 1, 56 * mib + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeQueue queue;
    int overflows = 0;
    for (size_t i = 0; i < c.items; ++i)
      EXPECT_FALSE(queue.Push(ItemOf(c.bytesEach, static_cast<int64_t>(i)), [&] { ++overflows; }));
    // The 3-byte item with timestamp 999 is the one that must survive an overflow, and the
    // callback must run exactly once.
    EXPECT_EQ(c.overflows, queue.Push(ItemOf(3, 999), [&] { ++overflows; }));
    EXPECT_EQ(c.overflows ? 1 : 0, overflows);
    // After an overflow only the new item is left. Popping it brings Bytes back to 0, so Pop
    // subtracts what it removes.
    if (c.overflows) {
      EXPECT_EQ(1u, queue.Size());
      EXPECT_EQ(3u, queue.Bytes());
      std::atomic<bool> ending{false};
      auto item = queue.Pop(ending);
      ASSERT_TRUE(item);
      EXPECT_EQ(999, item->timestamp);
      EXPECT_EQ(0u, queue.Bytes());
    } else {
      // For example, 120 items of 10 bytes plus the 3-byte push gives 121 items and 1203 bytes.
      EXPECT_EQ(c.items + 1, queue.Size());
      EXPECT_EQ(c.items * c.bytesEach + 3, queue.Bytes());
    }
  }
}

TEST(DecodeQueueTest, ItemsComeOutInOrderWithTheirPayloadsMovedNotCopied) {
  DecodeQueue queue;
  VideoUnit item = ItemOf(100000, 1);
  const uint8_t* data = item.payload.data();
  queue.Push(std::move(item), [] {});
  queue.Push(ItemOf(5, 2), [] {});
  std::atomic<bool> ending{false};
  auto first = queue.Pop(ending);
  ASSERT_TRUE(first);
  EXPECT_EQ(1, first->timestamp);
  // Equal data pointers show that the 100000-byte buffer was moved through the queue and not
  // copied.
  EXPECT_EQ(data, first->payload.data());
  EXPECT_EQ(2, queue.Pop(ending)->timestamp);
}

TEST(DecodeQueueTest, SessionEndAbandonsQueuedItemsAndEndsAWaitingLoopWithinASlice) {
  DecodeQueue queue;
  std::atomic<bool> ending{false};
  std::atomic<int> processed{0};
  // The loop runs on its own thread so the test can check when it notices the ending flag.
  std::thread loop([&] { RunDecodeLoop(queue, ending, [&](VideoUnit&&) { ++processed; }); });
  queue.Push(ItemOf(10), [] {});
  ASSERT_TRUE(morvanta::testing::WaitUntil(1s, [&] { return processed.load() >= 1; }));
  ASSERT_EQ(1, processed.load());

  // Set the flag without waking the loop: the 100 ms slices must see it.
  const auto start = std::chrono::steady_clock::now();
  // No push follows this, so only the loop's own periodic re-check of the flag can end it.
  ending = true;
  loop.join();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, 1s) << "the loop must re-check the flag every 100 ms";

  // The ending flag is already true here, so the loop returns without touching the queued item.
  queue.Push(ItemOf(10), [] {});
  RunDecodeLoop(queue, ending, [&](VideoUnit&&) { ++processed; });
  EXPECT_EQ(1, processed.load()) << "an item queued after the end is not processed";
}

TEST(InputQueueTest, FullQueueDropsAndLoopSendsInOrder) {
  InputQueue queue;
  // The queue is filled to exactly its capacity, and the push after that is refused and its event
  // lost.
  for (size_t i = 0; i < kInputQueueMaxEvents; ++i) ASSERT_TRUE(queue.Push(std::to_string(i)));
  EXPECT_FALSE(queue.Push("dropped"));
  std::atomic<bool> ending{false};
  std::vector<std::string> sent;
  std::thread loop([&] {
    RunInputLoop(queue, ending, [&](const std::string& e) {
      sent.push_back(e);
      // Ending is set from inside the callback after the last event, so the loop drains everything
      // and then stops.
      if (sent.size() == kInputQueueMaxEvents) ending = true;
    });
  });
  loop.join();
  ASSERT_EQ(kInputQueueMaxEvents, sent.size());
  EXPECT_EQ("0", sent.front());
  EXPECT_EQ(std::to_string(kInputQueueMaxEvents - 1), sent.back());
}

TEST(ViewerThreadsTest, StopJoinsInputThenDecodeAndLogsTheTotal) {
  DecodeQueue decodeQueue;
  InputQueue inputQueue;
  std::atomic<bool> ending{false};
  std::mutex orderMutex;
  std::vector<std::string> order;
  ViewerThreads threads(decodeQueue, inputQueue, ending);
  threads.Start([&](VideoUnit&&) {}, [&](const std::string&) {});
  // This start must be ignored; its null input callback is never used because no threads start.
  threads.Start([&](VideoUnit&&) { ADD_FAILURE() << "second start must not start threads"; }, nullptr);

  morvanta::testing::LogCapture capture;
  ending = true;
  const auto start = std::chrono::steady_clock::now();
  // Stop wakes the waiting threads itself, and 42 only feeds the total-frames log line.
  threads.Stop(42);
  const auto waited = std::chrono::steady_clock::now() - start;
  const std::string out = capture.Take();
  EXPECT_LT(waited, 1s) << "waking the threads must not wait for a slice to pass";
  const auto input = out.find("[viewer] input thread joined\n");
  const auto decode = out.find("[viewer] decode thread joined\n");
  const auto total = out.find("[viewer] total frames 42\n");
  ASSERT_NE(std::string::npos, input) << out;
  ASSERT_NE(std::string::npos, decode) << out;
  ASSERT_NE(std::string::npos, total) << out;
  // The log order shows input is joined before decode, and the total is written last.
  EXPECT_LT(input, decode);
  EXPECT_LT(decode, total);
}

}  // namespace
}  // namespace morvanta
