/*
 * Checks the mapping between the X keycodes a window reports and the protocol's scan keys, in both
 * directions. It covers sample keys, every entry of the scan-code table, and values that have no
 * key.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "input/scan_codes.h"
#include "platform/native_keys.h"

using namespace morvanta;

// On X11 the window reports X keycodes: the evdev code + 8.
TEST(NativeKeys, XKeycodesReadAsTheProtocolsKeysBothWays) {
  struct Case {
    uint32_t native;
    ScanKey key;
    const char* what;
  } cases[] = {
      {9, MakeScanKey(0x01, false), "Escape (evdev 1)"},
      {38, MakeScanKey(0x1E, false), "A (evdev 30)"},
      {50, MakeScanKey(0x2A, false), "left Shift (evdev 42)"},
      {105, MakeScanKey(0x1D, true), "right Ctrl (evdev 97), extended"},
      {113, MakeScanKey(0x4B, true), "Left arrow (evdev 105), extended"},
      {83, MakeScanKey(0x4B, false), "keypad 4 (evdev 75), the arrow's twin"},
      {104, MakeScanKey(0x1C, true), "keypad Enter (evdev 96)"},
  };
  for (const auto& c : cases) {
    // Each sample must map both ways: native to scan key, and scan key back to the same native
    // code.
    EXPECT_EQ(ScanKeyForNativeKey(c.native), c.key) << c.what;
    EXPECT_EQ(NativeKeyForScanKey(c.key), c.native) << c.what;
  }
  for (const ScanCodeEntry& e : ScanCodeTable()) {
    const ScanKey key = MakeScanKey(e.scanCode, e.extended);
    // ASSERT stops the test at the first table entry without a native key, so the dereference on
    // the next line runs only for a key that has one.
    ASSERT_TRUE(NativeKeyForScanKey(key)) << e.domCode;
    EXPECT_EQ(ScanKeyForNativeKey(*NativeKeyForScanKey(key)), key) << e.domCode;
  }
}

TEST(NativeKeys, KeysOutsideTheTableAreNone) {
  // 0 and 7 lie below the offset of 8, 8 is evdev 0, and the larger values lie past any key.
  for (uint32_t native : {0u, 7u, 8u /* evdev 0, KEY_RESERVED */, 0xFFFFu + 9u, 0xFFFFFFFFu})
    EXPECT_FALSE(ScanKeyForNativeKey(native)) << native;
  EXPECT_FALSE(NativeKeyForScanKey(MakeScanKey(0x00, false)));
}
