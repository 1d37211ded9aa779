// The host's handling of the partner's input on a recording injector: what
// each event becomes, the held keys and buttons, and their release.
#include "host/host_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvanta {
namespace {

// Records every injector call as one line of text in a vector the caller owns. Geometry gives a
// 3200×1080 desktop and a 1280×1024 primary screen, and the tests' expected coordinates are worked
// out from those two rectangles.
struct RecordingInjector final : InputInjector {
  std::vector<std::string>* calls;
  explicit RecordingInjector(std::vector<std::string>* out) : calls(out) {}
  DesktopGeometry Geometry() override { return {{0, 0, 3200, 1080}, {0, 0, 1280, 1024}}; }
  void MovePointer(int32_t x, int32_t y) override {
    calls->push_back("move " + std::to_string(x) + "," + std::to_string(y));
  }
  void Button(PointerButton b, bool pressed) override {
    // The button's enum value picks one letter from "LRM": 0 is L, 1 is R and 2 is M, which is how
    // the expected strings name buttons.
    calls->push_back(std::string("button ") + "LRM"[static_cast<int>(b)] + (pressed ? " down" : " up"));
  }
  void Wheel(int32_t delta, bool horizontal) override {
    calls->push_back(std::string(horizontal ? "hwheel " : "wheel ") + std::to_string(delta));
  }
  void Key(ScanKey key, bool pressed) override {
    char text[32];
    // The scan key is printed as three hex digits, so an extended key carries its 0x100 bit, as in
    // "11d" for extended 0x1D.
    std::snprintf(text, sizeof text, "key %03x %s", key, pressed ? "down" : "up");
    calls->push_back(text);
  }
  void ResetWheel() override { calls->push_back("reset wheel"); }
};

// Builds a key event whose flag word combines the extended and released bits, so one helper covers
// all four press and release forms.
std::string Key(int scan, bool extended, bool released) {
  return EncodeInputEvent(InputType::Key, scan, (extended ? kKeyExtendedFlag : 0) | (released ? kKeyReleasedFlag : 0));
}

class HostInputTest : public ::testing::Test {
 protected:
  // Selects monitor 1 ("R", not primary), so moves are scaled onto its rectangle from x 1280 to
  // 3200 rather than onto the primary screen.
  HostInputTest() {
    std::atomic<int32_t> requested{1};
    monitors.Select({{"L", {0, 0, 1280, 1024}, true}, {"R", {1280, 0, 3200, 1080}, false}}, requested);
    input.SetInjector(std::make_unique<RecordingInjector>(&calls));
  }
  // Declared before input so that it already exists when input is built from it.
  MonitorRegistry monitors;
  HostInput input{monitors};
  std::vector<std::string> calls;
};

// Normalised 0 and 65535 map to R's first and last pixel: 0,0 becomes 1280,0 and 65535,65535
// becomes 3199,1079. A non-zero third field makes a wheel event horizontal. TakeInjectedCount
// returns 9 and then resets the count, so InjectedCount reads 0.
TEST_F(HostInputTest, EachEventBecomesOneInjectorCallOnTheStreamedMonitor) {
  const std::string events[] = {
      EncodeInputEvent(InputType::Move, 0, 0),
      EncodeInputEvent(InputType::Move, 65535, 65535),
      EncodeInputEvent(InputType::Button, 0, 1),
      EncodeInputEvent(InputType::Button, 1, 7),  // any non-zero b is a press
      EncodeInputEvent(InputType::Button, 2, 0),
      EncodeInputEvent(InputType::Wheel, -240, 0),
      EncodeInputEvent(InputType::Wheel, 40, 5),
      Key(0x1D, true, false),
      Key(0x1D, false, true),
  };
  for (const std::string& e : events) EXPECT_TRUE(input.Inject(e));
  const std::vector<std::string> expected = {
      "move 1280,0", "move 3199,1079", "button L down", "button R down", "button M up",
      "wheel -240",  "hwheel 40",      "key 11d down",  "key 01d up",
  };
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(input.TakeInjectedCount(), 9u);
  EXPECT_EQ(input.InjectedCount(), 0u);
}

// A 12-byte event, an empty one, types 5 and 0, and buttons 3 and -1 each make Inject return
// false, reach no injector call and leave the count and held buttons unchanged.
TEST_F(HostInputTest, MalformedAndUnknownEventsAreDroppedUncounted) {
  const std::string dropped[] = {
      EncodeInputEvent(InputType::Key, 0x1E, 0).substr(0, 12),  // 12 bytes
      std::string(),
      EncodeInputEvent(5, 1, 1),                                  // unknown type
      EncodeInputEvent(0, 1, 1),
      EncodeInputEvent(InputType::Button, 3, 1),                  // no button 3
      EncodeInputEvent(InputType::Button, -1, 1),
  };
  for (const std::string& e : dropped) EXPECT_FALSE(input.Inject(e));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(input.InjectedCount(), 0u);
  EXPECT_EQ(input.HeldButtons(), 0);
}

// Held keys form a set, so a second press adds nothing and one release clears A. Every well-formed
// event is counted, including the release of a key that was never held: 4 + 1 + 3 events give 8.
TEST_F(HostInputTest, HeldKeysFollowPressesAndReleasesWithExtendedTwinsApart) {
  input.Inject(Key(0x1E, false, false));  // A twice, released twice
  input.Inject(Key(0x1E, false, false));
  input.Inject(Key(0x1E, false, true));
  EXPECT_TRUE(input.HeldKeys().empty());
  input.Inject(Key(0x1E, false, true));
  EXPECT_TRUE(input.HeldKeys().empty());

  input.Inject(Key(0x30, false, true));  // release of a key never pressed: injected, nothing changes
  EXPECT_EQ(calls.back(), "key 030 up");
  EXPECT_TRUE(input.HeldKeys().empty());

  input.Inject(Key(0x1D, false, false));  // left and right Ctrl
  input.Inject(Key(0x1D, true, false));
  EXPECT_EQ(input.HeldKeys(), (std::vector<ScanKey>{0x01D, 0x11D}));
  input.Inject(Key(0x1D, false, true));
  EXPECT_EQ(input.HeldKeys(), (std::vector<ScanKey>{0x11D}));
  EXPECT_EQ(input.InjectedCount(), 8u);
}

// R is pressed and then released, so the mask is 0b101 (bit 0 L, bit 2 M). ReleaseHeld lets go of
// keys by ascending scan key (0x1E, 0x2A, 0x14B) and then of buttons in the order L, R, M.
TEST_F(HostInputTest, ReleaseLetsGoOfKeysInAscendingOrderThenLeftRightMiddle) {
  input.Inject(EncodeInputEvent(InputType::Button, 2, 1));
  input.Inject(Key(0x4B, true, false));  // Left arrow
  input.Inject(Key(0x2A, false, false));  // left Shift
  input.Inject(EncodeInputEvent(InputType::Button, 0, 1));
  input.Inject(Key(0x1E, false, false));
  input.Inject(EncodeInputEvent(InputType::Button, 1, 1));
  input.Inject(EncodeInputEvent(InputType::Button, 1, 0));
  EXPECT_EQ(input.HeldButtons(), 0b101);
  calls.clear();

  input.ReleaseHeld();
  const std::vector<std::string> expected = {"key 01e up", "key 02a up", "key 14b up", "button L up", "button M up"};
  EXPECT_EQ(calls, expected);
  EXPECT_TRUE(input.HeldKeys().empty());
  EXPECT_EQ(input.HeldButtons(), 0);
  calls.clear();
  input.ReleaseHeld();
  EXPECT_TRUE(calls.empty()) << "nothing is released twice";
  EXPECT_EQ(input.InjectedCount(), 7u) << "releases are not counted as the partner's events";
}

// With no streamed monitor, 65535,65535 lands on the primary screen's last pixel, 1279,1023.
TEST_F(HostInputTest, WithoutAStreamedMonitorMovesUseThePrimaryScreen) {
  MonitorRegistry empty;
  HostInput bare{empty};
  bare.SetInjector(std::make_unique<RecordingInjector>(&calls));
  bare.Inject(EncodeInputEvent(InputType::Move, 65535, 65535));
  EXPECT_EQ(calls, (std::vector<std::string>{"move 1279,1023"}));
}

// Without an injector, Inject still returns true, held keys are tracked and the event is counted.
TEST(HostInputWithoutInjector, CountsAndTracksButInjectsNothing) {
  MonitorRegistry monitors;
  HostInput input{monitors};
  EXPECT_TRUE(input.Inject(Key(0x2A, false, false)));
  EXPECT_EQ(input.HeldKeys(), (std::vector<ScanKey>{0x02A}));
  input.ReleaseHeld();
  EXPECT_TRUE(input.HeldKeys().empty());
  EXPECT_EQ(input.TakeInjectedCount(), 1u);
}

}  // namespace
}  // namespace morvanta
