// The input channel's event encoding, the host's move formula and the
// viewer's pointer normalisation.
#include "input/input_event.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

namespace morvanta {
namespace {

TEST(InputEvent, EncodesLittleEndianWithFourZeroBytesAndDecodesBack) {
  const std::string wire = EncodeInputEvent(InputType::Wheel, -120, 0x01020304);
  const std::string expected("\x03\x88\xff\xff\xff\x04\x03\x02\x01\x00\x00\x00\x00", 13);
  EXPECT_EQ(wire, expected);
  EXPECT_EQ(DecodeInputEvent(wire), (InputEvent{3, -120, 0x01020304}));

  // 12 bytes are too few; bytes after the 13th are ignored; the reserved
  // field is not looked at.
  EXPECT_FALSE(DecodeInputEvent(wire.substr(0, 12)));
  EXPECT_EQ(DecodeInputEvent(wire + "extra"), (InputEvent{3, -120, 0x01020304}));
  std::string reserved = wire;
  reserved[10] = '\x7f';
  EXPECT_EQ(DecodeInputEvent(reserved), (InputEvent{3, -120, 0x01020304}));
  EXPECT_TRUE(IsEncodedMove(EncodeInputEvent(InputType::Move, 1, 2)));
  EXPECT_FALSE(IsEncodedMove(wire));
}

TEST(InputEvent, KeyIdentifierTakesTheLowByteAndTheExtendedBit) {
  EXPECT_EQ(ScanKeyOfEvent(0x1D, 0), 0x01D);
  EXPECT_EQ(ScanKeyOfEvent(0x1D, kKeyExtendedFlag | kKeyReleasedFlag), 0x11D);
  EXPECT_EQ(ScanKeyOfEvent(0x7A1D, 0x7FFFFFFE), 0x01D) << "only the low 8 bits and bit 0";
}

struct MoveCase {
  const char* what;
  DesktopRect monitor;
  DesktopRect virtualDesktop;
  int32_t a, b;
  int32_t pixelX, pixelY;
};

TEST(InputEvent, MovesLandOnTheStreamedMonitorsPixels) {
  const DesktopRect primaryFallback{0, 0, 1920, 1080};
  const MoveCase cases[] = {
      {"single monitor, top-left", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 0, 0, 0, 0},
      {"single monitor, bottom-right", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 65535, 65535, 1919, 1079},
      {"single monitor, centre", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 32768, 32768, 960, 540},
      // The secondary monitor left of the primary one (X puts it at 0).
      {"left monitor of two, top-left", {0, 0, 1280, 1024}, {0, 0, 3200, 1080}, 0, 0, 0, 0},
      {"left monitor of two, bottom-right", {0, 0, 1280, 1024}, {0, 0, 3200, 1080}, 65535, 65535, 1279, 1023},
      {"right monitor of two, top-left", {1280, 0, 3200, 1080}, {0, 0, 3200, 1080}, 0, 0, 1280, 0},
      {"right monitor of two, bottom-right", {1280, 0, 3200, 1080}, {0, 0, 3200, 1080}, 65535, 65535, 3199, 1079},
      // A monitor above the primary one.
      {"upper monitor, top-left", {320, 0, 1600, 720}, {0, 0, 1920, 1800}, 0, 0, 320, 0},
      {"upper monitor, bottom-right", {320, 0, 1600, 720}, {0, 0, 1920, 1800}, 65535, 65535, 1599, 719},
      {"lower monitor, bottom-right", {0, 720, 1920, 1800}, {0, 0, 1920, 1800}, 65535, 65535, 1919, 1799},
      // A desktop whose origin is not 0, 0 (Windows puts monitors left of the
      // primary at negative x).
      {"negative origin, top-left", {-1920, 0, 0, 1080}, {-1920, 0, 1920, 1080}, 0, 0, -1920, 0},
      {"negative origin, bottom-right", {-1920, 0, 0, 1080}, {-1920, 0, 1920, 1080}, 65535, 65535, -1, 1079},
      // No streamed monitor yet: the primary screen.
      {"empty monitor, bottom-right", {0, 0, 0, 0}, {0, 0, 3840, 1080}, 65535, 65535, 1919, 1079},
      // A partner's values beyond the range stay on the streamed monitor's edge.
      {"beyond the range", {1280, 0, 3200, 1080}, {0, 0, 3200, 1080}, 70000, -5, 3199, 0},
      {"int extremes", {1280, 0, 3200, 1080}, {0, 0, 3200, 1080}, INT32_MAX, INT32_MIN, 3199, 0},
      {"int extremes, other way", {1280, 0, 3200, 1080}, {0, 0, 3200, 1080}, INT32_MIN, INT32_MAX, 1280, 1079},
  };
  for (const MoveCase& c : cases) {
    const AbsolutePoint n = MoveToAbsolute(c.a, c.b, c.monitor, primaryFallback, c.virtualDesktop);
    const DesktopRect& v = c.virtualDesktop;
    EXPECT_EQ(AbsoluteToPixel(n.x, v.left, v.right - v.left), c.pixelX) << c.what;
    EXPECT_EQ(AbsoluteToPixel(n.y, v.top, v.bottom - v.top), c.pixelY) << c.what;
  }
  // The absolute coordinates themselves, as the formula truncates them.
  EXPECT_EQ(MoveToAbsolute(65535, 0, {1280, 0, 3200, 1080}, primaryFallback, {0, 0, 3200, 1080}),
            (AbsolutePoint{65535, 0}));
  EXPECT_EQ(MoveToAbsolute(0, 65535, {1280, 0, 3200, 1080}, primaryFallback, {0, 0, 3200, 1080}),
            (AbsolutePoint{26222, 65535}));
}

TEST(InputEvent, AViewerPixelLandsWithinOnePixelOfItsHostPixelAndNeverOffTheMonitor) {
  // The viewer divides by the picture's width, the host multiplies by the
  // monitor's width − 1: at 1:1 a pixel may land one to the left, never more
  // and never on another monitor.
  const DesktopRect monitor{1280, 0, 3200, 1080};
  const DesktopRect desktop{0, 0, 3200, 1080};
  int32_t previous = -1;
  for (int32_t p = 0; p < 1920; ++p) {
    const auto n = NormalisePointer(p, 0, {0, 0, 1920, 1080});
    ASSERT_TRUE(n);
    const AbsolutePoint abs = MoveToAbsolute(n->x, 0, monitor, {0, 0, 1280, 1024}, desktop);
    const int32_t pixel = AbsoluteToPixel(abs.x, 0, 3200);
    EXPECT_LE(std::abs(pixel - (1280 + p)), 1) << p;
    EXPECT_GE(pixel, 1280);
    EXPECT_LT(pixel, 3200);
    EXPECT_GE(pixel, previous) << "moves keep their order";
    previous = pixel;
  }
}

struct NormaliseCase {
  int32_t x, y;
  DesktopRect picture;
  std::optional<AbsolutePoint> expected;
};

TEST(InputEvent, ViewerNormalisesAgainstThePictureAndClamps) {
  const NormaliseCase cases[] = {
      {0, 34, {0, 34, 960, 574}, AbsolutePoint{0, 0}},
      {959, 573, {0, 34, 960, 574}, AbsolutePoint{65466, 65413}},
      {480, 304, {0, 34, 960, 574}, AbsolutePoint{32767, 32767}},
      {-50, 10, {0, 34, 960, 574}, AbsolutePoint{0, 0}},              // left of and above: clamped
      {5000, 5000, {0, 34, 960, 574}, AbsolutePoint{65535, 65535}},   // beyond: clamped
      // Actual size, scrolled by 700 pixels: the window's left edge is
      // picture x = 700 of 1920.
      {0, 34, {-700, 34, 1220, 1114}, AbsolutePoint{23892, 0}},
      {10, 10, {0, 34, 0, 574}, std::nullopt},                         // nothing painted
      {10, 10, {0, 34, 960, 34}, std::nullopt},
  };
  for (const NormaliseCase& c : cases)
    EXPECT_EQ(NormalisePointer(c.x, c.y, c.picture), c.expected) << c.x << "," << c.y;
}

}  // namespace
}  // namespace morvanta
