#pragma once
// The one key table: the protocol's keys (set-1 scan codes with the extended
// flag, as a PC keyboard and Windows name them) beside each platform's native
// column, read in both directions. Linux's column is the kernel's evdev key
// code (X11 and Wayland keycodes derive from it); Windows's is the scan code
// itself. platform/native_keys turns a window system's key into the protocol's
// key through this table.
#include <cstdint>
#include <optional>
#include <span>

#include "input/input_event.h"

namespace morvanta {

struct ScanCodeEntry {
  uint8_t scanCode;
  bool extended;
  uint16_t evdev;  // Linux's native column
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
