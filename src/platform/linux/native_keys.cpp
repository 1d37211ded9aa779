#include "platform/native_keys.h"

#include "input/scan_codes.h"

namespace morvanta {
namespace {
// X keycodes are the kernel's evdev codes shifted by 8 (the evdev rules of
// xkeyboard-config, used by every current X server).
constexpr uint32_t kXKeycodeOffset = 8;
}  // namespace

std::optional<ScanKey> ScanKeyForNativeKey(uint32_t nativeKey) {
  if (nativeKey < kXKeycodeOffset || nativeKey - kXKeycodeOffset > 0xFFFF) return std::nullopt;
  return ScanKeyForEvdev(static_cast<uint16_t>(nativeKey - kXKeycodeOffset));
}

std::optional<uint32_t> NativeKeyForScanKey(ScanKey key) {
  const std::optional<uint16_t> evdev = EvdevForScanKey(key);
  if (!evdev) return std::nullopt;
  return *evdev + kXKeycodeOffset;
}

}  // namespace morvanta
