// The scan-code table: one line per key, both directions agree, and it covers
// the keys a user has.
#include "input/scan_codes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace morvanta {
namespace {

TEST(ScanCodes, EveryEntryRoundTripsAndNoKeyOrCodeIsListedTwice) {
  std::set<ScanKey> keys;
  std::set<uint16_t> evdevs;
  std::set<std::string> names;
  for (const ScanCodeEntry& e : ScanCodeTable()) {
    const ScanKey key = MakeScanKey(e.scanCode, e.extended);
    EXPECT_TRUE(keys.insert(key).second) << e.domCode;
    EXPECT_TRUE(evdevs.insert(e.evdev).second) << e.domCode;
    EXPECT_TRUE(names.insert(e.domCode).second) << e.domCode;
    EXPECT_EQ(EvdevForScanKey(key), e.evdev) << e.domCode;
    EXPECT_EQ(ScanKeyForEvdev(e.evdev), key) << e.domCode;
    EXPECT_NE(e.scanCode, 0) << e.domCode;
  }
}

TEST(ScanCodes, CoversTheFullLayoutTheKeypadAndTheInternationalKeys) {
  // A 105-key ISO keyboard has 105 keys; with the JIS, ABNT and Korean keys,
  // the keypad's = and ABNT "." and F13 to F24 the table holds more.
  EXPECT_GE(ScanCodeTable().size(), 105u + 7u + 2u + 12u);

  struct Expect {
    ScanKey key;
    uint16_t evdev;
  };
  const Expect samples[] = {
      {0x01D, 29},   // left Ctrl
      {0x11D, 97},   // right Ctrl: the extended twin
      {0x038, 56},   // left Alt
      {0x138, 100},  // right Alt (AltGr)
      {0x148, 103},  // Up arrow
      {0x048, 72},   // keypad 8 (Up with NumLock off): the non-extended twin
      {0x11C, 96},   // keypad Enter
      {0x01C, 28},   // Enter
      {0x135, 98},   // keypad /
      {0x035, 53},   // slash
      {0x145, 69},   // NumLock carries the flag ...
      {0x045, 119},  // ... and Pause does not
      {0x15B, 125},  // left Windows key
      {0x15D, 127},  // Menu
      {0x056, 86},   // the 102nd key
      {0x073, 89},   // JIS Ro / ABNT /?
      {0x07D, 124},  // JIS Yen
      {0x07E, 121},  // ABNT keypad "."
  };
  for (const Expect& s : samples) {
    EXPECT_EQ(EvdevForScanKey(s.key), s.evdev) << std::hex << s.key;
    EXPECT_EQ(ScanKeyForEvdev(s.evdev), s.key) << std::hex << s.key;
  }
}

TEST(ScanCodes, UnknownKeysAndCodesMapToNothing) {
  for (ScanKey key : {ScanKey{0x000}, ScanKey{0x12A}, ScanKey{0x0FF}, ScanKey{0x1FF}, ScanKey{0x200}, ScanKey{0xFFFF}})
    EXPECT_FALSE(EvdevForScanKey(key)) << std::hex << key;
  for (uint16_t evdev : {uint16_t{0}, uint16_t{240}, uint16_t{255}, uint16_t{256}, uint16_t{0xFFFF}})
    EXPECT_FALSE(ScanKeyForEvdev(evdev)) << evdev;
}

}  // namespace
}  // namespace morvanta
