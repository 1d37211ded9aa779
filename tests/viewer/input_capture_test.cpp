// The viewer's input capture without a window: the queue's rules, what keys,
// buttons, moves and wheels become, and when nothing is queued at all.
#include "viewer/input_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "viewer/worker_threads.h"

namespace morvanta {
namespace {

std::vector<InputEvent> Drain(InputQueue& queue) {
  std::vector<InputEvent> out;
  std::atomic<bool> ending{false};
  while (queue.Size() > 0) {
    auto e = queue.Pop(ending);
    out.push_back(*DecodeInputEvent(*e));
  }
  return out;
}

InputEvent Move(int32_t x, int32_t y) { return {1, x, y}; }
InputEvent Button(int32_t b, bool pressed) { return {2, b, pressed ? 1 : 0}; }
InputEvent Key(int32_t scan, int32_t flags) { return {4, scan, flags}; }

TEST(InputQueueRules, StalledChannelKeepsTheFirst512InOrderAndMovesCollapse) {
  InputQueue queue;
  for (int i = 0; i < 600; ++i) queue.Push(EncodeInputEvent(InputType::Key, i & 0xFF, 0));
  EXPECT_EQ(queue.Size(), kInputQueueMaxEvents);
  std::vector<std::string> sent;
  std::atomic<bool> ending{false};
  RunInputLoop(queue, ending, [&](const std::string& e) {
    sent.push_back(e);
    if (sent.size() == kInputQueueMaxEvents) ending = true;
  });
  ASSERT_EQ(sent.size(), kInputQueueMaxEvents);
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(DecodeInputEvent(sent[i])->a, static_cast<int32_t>(i & 0xFF));

  // Moves: a run at the end is its latest position; a key ends the run.
  queue.Push(EncodeInputEvent(InputType::Move, 1, 1));
  queue.Push(EncodeInputEvent(InputType::Move, 2, 2));
  queue.Push(EncodeInputEvent(InputType::Key, 0x1E, 0));
  queue.Push(EncodeInputEvent(InputType::Move, 3, 3));
  queue.Push(EncodeInputEvent(InputType::Move, 4, 4));
  EXPECT_EQ(Drain(queue), (std::vector<InputEvent>{Move(2, 2), Key(0x1E, 0), Move(4, 4)}));

  // Full: a new move still replaces a trailing move; anything else is dropped.
  for (size_t i = 0; i + 1 < kInputQueueMaxEvents; ++i) queue.Push(EncodeInputEvent(InputType::Key, 1, 0));
  EXPECT_TRUE(queue.Push(EncodeInputEvent(InputType::Move, 5, 5)));
  EXPECT_TRUE(queue.Push(EncodeInputEvent(InputType::Move, 6, 6)));
  EXPECT_FALSE(queue.Push(EncodeInputEvent(InputType::Button, 0, 1)));
  EXPECT_FALSE(queue.Push(EncodeInputEvent(InputType::Key, 2, 0)));
  const std::vector<InputEvent> full = Drain(queue);
  ASSERT_EQ(full.size(), kInputQueueMaxEvents);
  EXPECT_EQ(full.back(), Move(6, 6));
}

class InputCaptureTest : public ::testing::Test {
 protected:
  InputQueue queue;
  std::atomic<bool> viewOnly{false};
  std::atomic<bool> accepting{true};
  InputCapture capture{queue, viewOnly, [this] { return accepting.load(); }};
  const DesktopRect picture{0, 34, 960, 574};
};

TEST_F(InputCaptureTest, KeysGoByTheirScanCodeWithTheExtendedAndReleasedFlags) {
  capture.Key(50, false);   // left Shift (evdev 42)
  capture.Key(105, false);  // right Ctrl (evdev 97): extended
  capture.Key(113, false);  // Left arrow (evdev 105): extended
  capture.Key(83, false);   // keypad 4 (evdev 75): the arrow's non-extended twin
  capture.Key(105, true);
  capture.Key(50, true);
  capture.Key(0, false);    // no such keycodes
  capture.Key(7, false);
  capture.Key(255, false);
  EXPECT_EQ(Drain(queue), (std::vector<InputEvent>{Key(0x2A, 0), Key(0x1D, 1), Key(0x4B, 1), Key(0x4B, 0),
                                                   Key(0x1D, 3), Key(0x2A, 2)}));
}

TEST_F(InputCaptureTest, AClickMovesThePointerFirstAndTheSamePositionIsNotSentTwice) {
  capture.Button(0, true, 0, 34, picture);  // the picture's top-left corner
  capture.Button(0, false, 0, 34, picture);
  capture.QueuePointerMove(480, 304, picture);
  capture.QueuePointerMove(480, 304, picture);
  capture.Button(1, true, 480, 304, picture);
  capture.Button(3, true, 480, 304, picture);  // not a protocol button
  capture.QueuePointerMove(-20, 900, picture);  // outside: clamped
  EXPECT_EQ(Drain(queue), (std::vector<InputEvent>{Move(0, 0), Button(0, true), Button(0, false),
                                                   Move(32767, 32767), Button(1, true), Move(0, 65535)}));
  capture.QueuePointerMove(10, 10, {0, 34, 0, 574});  // nothing painted yet
  EXPECT_EQ(queue.Size(), 0u);
}

TEST_F(InputCaptureTest, WheelDeltasPassThroughAsQtGivesThem) {
  capture.Wheel(120, false);
  capture.Wheel(-40, false);  // a high-resolution step
  capture.Wheel(120, true);
  capture.Wheel(0, true);
  EXPECT_EQ(Drain(queue), (std::vector<InputEvent>{{3, 120, 0}, {3, -40, 0}, {3, 120, 1}}));
}

TEST_F(InputCaptureTest, NothingIsQueuedInViewOnlyModeOrBeforeTheChannelAccepts) {
  for (int step = 0; step < 2; ++step) {
    if (step == 0) viewOnly = true;
    else { viewOnly = false; accepting = false; }
    capture.Key(50, false);
    capture.Button(0, true, 100, 100, picture);
    capture.Wheel(120, false);
    capture.QueuePointerMove(200, 200, picture);
    EXPECT_EQ(queue.Size(), 0u) << step;
  }
  // Back on, a click where the pointer already was before still moves the
  // host's pointer there first.
  accepting = true;
  capture.Button(0, true, 200, 200, picture);
  EXPECT_EQ(Drain(queue), (std::vector<InputEvent>{Move(13653, 20145), Button(0, true)}));
}

}  // namespace
}  // namespace morvanta
