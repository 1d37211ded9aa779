#pragma once
// The input channel's message: 13 bytes, little-endian: type (1 byte), a and
// b (signed 32-bit each), 4 reserved bytes written as 0 and ignored.
//
//   type 1 pointer moved: a, b = 0 … 65535 across the streamed monitor
//   type 2 button: a = 0 left, 1 right, 2 middle; b != 0 pressed
//   type 3 wheel: a = rotation (120 per notch; positive away from the user
//          or to the right); b = 0 vertical, non-zero horizontal
//   type 4 key: a = set-1 scan code (low 8 bits); b bit 0 extended key,
//          bit 1 released
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvanta {

inline constexpr size_t kInputEventSize = 13;
inline constexpr int32_t kPointerMax = 65535;

enum class InputType : uint8_t { Move = 1, Button = 2, Wheel = 3, Key = 4 };

inline constexpr int32_t kKeyExtendedFlag = 1;
inline constexpr int32_t kKeyReleasedFlag = 2;

struct InputEvent {
  uint8_t type = 0;
  int32_t a = 0;
  int32_t b = 0;
  bool operator==(const InputEvent&) const = default;
};

std::string EncodeInputEvent(uint8_t type, int32_t a, int32_t b);
inline std::string EncodeInputEvent(InputType type, int32_t a, int32_t b) {
  return EncodeInputEvent(static_cast<uint8_t>(type), a, b);
}
// The event of a message of at least 13 bytes (bytes after the 13th are
// ignored); nothing for a shorter one. The type is not checked.
std::optional<InputEvent> DecodeInputEvent(std::string_view message);
// An encoded pointer move (the queue collapses trailing moves).
inline bool IsEncodedMove(std::string_view message) {
  return !message.empty() && static_cast<uint8_t>(message[0]) == static_cast<uint8_t>(InputType::Move);
}

// A key as the protocol names it: the scan code in bits 0-7, the extended
// flag in bit 8. The host tracks held keys by it.
using ScanKey = uint16_t;
inline constexpr ScanKey kScanKeyExtended = 0x100;
inline constexpr ScanKey MakeScanKey(uint8_t scanCode, bool extended) {
  return static_cast<ScanKey>(scanCode | (extended ? kScanKeyExtended : 0));
}
// The key of a type-4 event: (a & 0xFF) | ((b & 1) << 8).
inline ScanKey ScanKeyOfEvent(int32_t a, int32_t b) {
  return static_cast<ScanKey>((a & 0xFF) | ((b & 1) << 8));
}

// Rectangles in desktop pixels: left and top inclusive, right and bottom
// exclusive.
struct DesktopRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool operator==(const DesktopRect&) const = default;
};

// A move's position in the normalised absolute coordinates of the virtual
// desktop (0 … 65535 across it), as the host computes it: in floating point,
// dx = ((right − left − 1) · (a / 65535) + left − virtualLeft) · 65535 /
// max(virtualWidth − 1, 1), both truncated. `monitor` is the streamed
// monitor; when it is empty, `fallback` (the primary screen's size at 0, 0)
// is used. Values of a and b outside 0 … 65535 count as 0 or 65535.
struct AbsolutePoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const AbsolutePoint&) const = default;
};
AbsolutePoint MoveToAbsolute(int32_t a, int32_t b, const DesktopRect& monitor, const DesktopRect& fallback,
                             const DesktopRect& virtualDesktop);
// The desktop pixel of a normalised absolute coordinate: the nearest pixel of
// virtualStart + n · (virtualLength − 1) / 65535.
int32_t AbsoluteToPixel(int32_t n, int32_t virtualStart, int32_t virtualLength);

// The viewer's normalisation of a client position against the rectangle the
// picture was painted in: (x − left) · 65535 / width in 64-bit integers,
// truncated, clamped to 0 … 65535. Nothing when the rectangle is empty.
std::optional<AbsolutePoint> NormalisePointer(int32_t x, int32_t y, const DesktopRect& picture);

}  // namespace morvanta
