/*
 * Checks how MutterInputMapper turns the host's input events into remote-desktop calls for a
 * mutter screen-cast stream. Keys and buttons become evdev codes, pointer moves are placed
 * relative to the streamed monitor, and wheel deltas are gathered into whole notches. A table of
 * cases runs each event list through its own mapper. Separate tests call Wheel, ResetWheel and the
 * static Move directly, including a scaled target whose positions land in the stream's pixels.
 */
#include "platform/mutter_input.h"

#include <gtest/gtest.h>

#include <limits>

namespace morvanta {
namespace {

using Method = MutterInputCall::Method;
// Object path of the stream every move is sent to; only motion calls carry it.
constexpr char kStream[] = "/org/gnome/Mutter/ScreenCast/Stream/u1";

// The call's fields in order are method, code, pressed, stream path, x, y, axis and steps; key and
// button calls leave the stream, position and wheel fields empty.
MutterInputCall KeyCall(uint32_t code, bool pressed) { return {Method::KeyboardKeycode, code, pressed, "", 0, 0, 0, 0}; }
MutterInputCall ButtonCall(uint32_t code, bool pressed) { return {Method::PointerButton, code, pressed, "", 0, 0, 0, 0}; }
MutterInputCall MoveCall(double x, double y) { return {Method::PointerMotionAbsolute, 0, false, kStream, x, y, 0, 0}; }
// Axis 0 is the vertical wheel and axis 1 the horizontal one, as the wheel cases show.
MutterInputCall AxisCall(uint32_t axis, int32_t steps) {
  return {Method::PointerAxisDiscrete, 0, false, "", 0, 0, axis, steps};
}

// The first value is a key's scan code, a button number, a move's x or a wheel's delta; the second
// is flags, button state, y or the axis.
InputEvent Event(InputType type, int32_t a, int32_t b) { return {static_cast<uint8_t>(type), a, b}; }

struct Case {
  const char* what;
  // Rect of the streamed monitor the moves are mapped onto.
  PixelRect monitor;
  // Events in order through one mapper (wheel remainders carry across them).
  std::vector<InputEvent> events;
  // Calls expected from all events together, in order; empty when every event is dropped.
  std::vector<MutterInputCall> calls;
};

TEST(MutterInput, EventsToRemoteDesktopCalls) {
  const PixelRect primary = {0, 0, 1920, 1080};
  // Left, top, right and bottom, with right and bottom exclusive: 1280 by 1024 pixels, which is
  // why the far corner maps to 1279, 1023.
  const PixelRect leftOfPrimary = {-1280, -200, 0, 824};
  const int32_t kReleased = kKeyReleasedFlag;
  const int32_t kExtended = kKeyExtendedFlag;
  // Worked examples: 0x1D with the extended flag gives 97 instead of 29, and 0x12A keeps only
  // 0x2A, which is 42. Any nonzero button state, such as 7, counts as pressed, and buttons 0, 1
  // and 2 give 0x110, 0x111 and 0x112. Moves fit value × size / 65536 rounded down: 32768 × 1920 /
  // 65536 = 960 and 16384 × 1080 / 65536 = 270. A wheel delta of +120 is one notch up (steps −1),
  // while the horizontal axis keeps the sign: +360 gives +3.
  const Case cases[] = {
      {"a key pressed and released by evdev code", primary,
       {Event(InputType::Key, 0x1E, 0), Event(InputType::Key, 0x1E, kReleased)},
       {KeyCall(30, true), KeyCall(30, false)}},
      {"the extended flag picks the twin key", primary,
       {Event(InputType::Key, 0x1D, 0), Event(InputType::Key, 0x1D, kExtended),
        Event(InputType::Key, 0x48, kExtended | kReleased), Event(InputType::Key, 0x48, 0)},
       {KeyCall(29, true), KeyCall(97, true), KeyCall(103, false), KeyCall(72, true)}},
      {"only the scan code's low 8 bits count", primary, {Event(InputType::Key, 0x12A, 0)}, {KeyCall(42, true)}},
      {"a key the table does not name is dropped", primary, {Event(InputType::Key, 0x00, 0)}, {}},
      {"buttons by evdev code", primary,
       {Event(InputType::Button, 0, 1), Event(InputType::Button, 1, 7), Event(InputType::Button, 2, 1),
        Event(InputType::Button, 2, 0), Event(InputType::Button, 1, 0), Event(InputType::Button, 0, 0)},
       {ButtonCall(0x110, true), ButtonCall(0x111, true), ButtonCall(0x112, true), ButtonCall(0x112, false),
        ButtonCall(0x111, false), ButtonCall(0x110, false)}},
      {"buttons above middle and negative ones are dropped", primary,
       {Event(InputType::Button, 3, 1), Event(InputType::Button, -1, 1)},
       {}},
      {"moves span the streamed monitor corner to corner", primary,
       {Event(InputType::Move, 0, 0), Event(InputType::Move, 65535, 65535), Event(InputType::Move, 32768, 16384)},
       {MoveCall(0, 0), MoveCall(1919, 1079), MoveCall(960, 270)}},
      {"moves on a monitor left of and above the primary are stream-relative", leftOfPrimary,
       {Event(InputType::Move, 0, 0), Event(InputType::Move, 65535, 65535)},
       {MoveCall(0, 0), MoveCall(1279, 1023)}},
      {"values past 0 … 65535 stay on the monitor's edge", primary,
       {Event(InputType::Move, -5, 70000),
        Event(InputType::Move, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min())},
       {MoveCall(0, 1079), MoveCall(1919, 0)}},
      {"whole notches: away from the user scrolls up (negative steps), right is positive", primary,
       {Event(InputType::Wheel, 120, 0), Event(InputType::Wheel, -240, 0), Event(InputType::Wheel, 360, 1),
        Event(InputType::Wheel, -120, 1)},
       {AxisCall(0, -1), AxisCall(0, 2), AxisCall(1, 3), AxisCall(1, -1)}},
      {"a high-resolution wheel's small steps add up, the remainder carried", primary,
       {Event(InputType::Wheel, 40, 0), Event(InputType::Wheel, 40, 0), Event(InputType::Wheel, 50, 0),
        Event(InputType::Wheel, 100, 0), Event(InputType::Wheel, -30, 0)},
       // 40, 80, 130 → one notch, 10 left; 110; 80.
       {AxisCall(0, -1)}},
      {"each wheel carries its own remainder", primary,
       {Event(InputType::Wheel, 60, 0), Event(InputType::Wheel, 60, 1), Event(InputType::Wheel, 60, 0),
        Event(InputType::Wheel, -60, 1), Event(InputType::Wheel, 60, 1)},
       {AxisCall(0, -1)}},
      {"unknown types are dropped", primary, {Event(static_cast<InputType>(5), 1, 1), Event(InputType{}, 0, 0)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh mapper per case, so wheel remainders from one case never reach the next.
    MutterInputMapper mapper;
    std::vector<MutterInputCall> calls;
    // Map returns a vector, empty when the event is dropped; the calls of all events are joined in
    // order.
    for (const InputEvent& e : c.events)
      for (MutterInputCall& call : mapper.Map(e, {kStream, c.monitor})) calls.push_back(std::move(call));
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(MutterInput, WheelRemainderIsDroppedWithTheSession) {
  MutterInputMapper mapper;
  // 100 and −100 stay below one notch of 120, so there is no call yet and the remainders are kept.
  EXPECT_FALSE(mapper.Wheel(100, false));
  EXPECT_FALSE(mapper.Wheel(-100, true));
  // Without this reset the next 100 would bring the vertical total to 200 and give a notch.
  mapper.ResetWheel();
  // Still no calls: the reset cleared both axes, so the totals are only 100 and −100 again.
  EXPECT_FALSE(mapper.Wheel(100, false));
  EXPECT_FALSE(mapper.Wheel(-100, true));
  // 100 + 20 reaches 120, one notch up; −100 − 20 reaches −120 on the horizontal axis, one step
  // left.
  EXPECT_EQ(mapper.Wheel(20, false), AxisCall(0, -1));
  EXPECT_EQ(mapper.Wheel(-20, true), AxisCall(1, -1));
}

// The injector's path: the host hands over desktop pixels (from the monitor
// list) and the stream takes positions relative to its monitor.
TEST(MutterInput, DesktopPixelsOntoTheStream) {
  // The same monitor left of and above the primary as in the table, now reached through desktop
  // pixels rather than the 0 … 65535 range.
  const MutterPointerTarget target = {kStream, {-1280, -200, 0, 824}};
  // The monitor's origin is subtracted, so its top-left desktop pixel is the stream's 0, 0.
  EXPECT_EQ(MutterInputMapper::Move(-1280, -200, target), MoveCall(0, 0));
  // The last desktop pixel inside the exclusive right and bottom edges maps to the stream's far
  // corner.
  EXPECT_EQ(MutterInputMapper::Move(-1, 823, target), MoveCall(1279, 1023));
  // Off the monitor (a stale monitor list after a change): its nearest edge.
  EXPECT_EQ(MutterInputMapper::Move(500, -5000, target), MoveCall(1279, 0));
  // The int32 extremes clamp to the edges without overflowing the subtraction of the origin.
  EXPECT_EQ(MutterInputMapper::Move(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), target),
            MoveCall(0, 1023));
  // No stream yet, or no monitor: no call rather than a move somewhere else.
  EXPECT_FALSE(MutterInputMapper::Move(0, 0, {"", {0, 0, 1920, 1080}}));
  // An empty monitor rect gives no call, both from Move and from Map on the next lines.
  EXPECT_FALSE(MutterInputMapper::Move(0, 0, {kStream, {}}));
  MutterInputMapper mapper;
  EXPECT_TRUE(mapper.Map(Event(InputType::Move, 100, 100), {kStream, {}}).empty());
}

// A monitor at scale 2 in a logical layout: 1280x720 desktop pixels, a stream
// of 2560x1440; the compositor places moves in the stream's pixels (checked
// against mutter in the GNOME Wayland test).
TEST(MutterInput, LogicalLayoutMovesInTheStreamsPixels) {
  // The third value is the scale: 1280 by 720 desktop pixels shown in a stream of twice that size.
  const MutterPointerTarget target = {kStream, {1280, 0, 2560, 720}, 2.0};
  EXPECT_EQ(MutterInputMapper::Move(1280, 0, target), MoveCall(0, 0));
  // (1920 − 1280) × 2 = 1280 and 360 × 2 = 720.
  EXPECT_EQ(MutterInputMapper::Move(1920, 360, target), MoveCall(1280, 720));
  // Clamped first to the last desktop pixel (2559, 719), then scaled: 1279 × 2 = 2558 and 719 × 2
  // = 1438.
  EXPECT_EQ(MutterInputMapper::Move(9999, 9999, target), MoveCall(2558, 1438));
  MutterInputMapper mapper;
  // Map goes through desktop pixels too: 65535 reaches the last desktop column, so x is 2558, not
  // 2559.
  EXPECT_EQ(mapper.Map(Event(InputType::Move, 65535, 0), target), std::vector<MutterInputCall>{MoveCall(2558, 0)});
}

}  // namespace
}  // namespace morvanta
