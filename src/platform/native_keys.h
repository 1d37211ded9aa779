#pragma once
// The keys of this platform's window system as the protocol's keys: what
// the viewer's window reports for a key (Qt's nativeScanCode) and what the
// host's injector sends, read through the native column of the one key
// table (input/scan_codes). On Linux with X11 the native key is the X
// keycode, the evdev code + 8 (every current X server uses the evdev
// keycodes); Windows's column is the scan code itself.
#include <cstdint>
#include <optional>

#include "input/input_event.h"

namespace morvanta {

// Nullopt for a native key the table does not know.
std::optional<ScanKey> ScanKeyForNativeKey(uint32_t nativeKey);
// Nullopt for a protocol key the table does not know.
std::optional<uint32_t> NativeKeyForScanKey(ScanKey key);

}  // namespace morvanta
