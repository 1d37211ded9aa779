#pragma once
// Keyboard scan codes: the protocol's keys (set-1 scan codes with the
// extended flag, as a PC keyboard and Windows name them) and the Linux
// kernel's evdev key codes, in one table read in both directions. On X11 with
// the evdev keycodes (every current X server) a key's X keycode is its evdev
// code + 8.
#include <cstdint>
#include <optional>
#include <span>

#include "input/input_event.h"

namespace morvanta {

inline constexpr uint16_t kXKeycodeOffset = 8;

struct ScanCodeEntry {
  uint8_t scanCode;
  bool extended;
  uint16_t evdev;
  // The XKB key name of the evdev keycodes (what `xkbcomp` calls the key) and
  // the W3C UI Events code, so a reader can check a line against either.
  const char* xkbName;
  const char* domCode;
};

// Every key the program maps, each scan key and each evdev code once.
std::span<const ScanCodeEntry> ScanCodeTable();

std::optional<uint16_t> EvdevForScanKey(ScanKey key);
std::optional<ScanKey> ScanKeyForEvdev(uint16_t evdev);

}  // namespace morvanta
