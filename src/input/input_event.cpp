/*
 * Builds and parses the 13-byte input message and converts pointer positions. The viewer
 * normalises a client position against the painted picture. The host maps the partner's 0 … 65535
 * move onto the virtual desktop's absolute range, and from there to pixels.
 */
#include "input/input_event.h"

#include <algorithm>
#include <cmath>

namespace morvanta {

namespace {

// Lowest byte first, so the wire order does not depend on the machine's byte order.
void PutLE32(std::string& out, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(static_cast<uint8_t>(v >> (8 * i))));
}

int32_t GetLE32(std::string_view in, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  return static_cast<int32_t>(v);
}

int32_t Normalised(int32_t a, int32_t start, int32_t end, int32_t virtualStart, int32_t virtualLength) {
  // Example: a monitor spanning 1920 … 3840 on a virtual desktop spanning 0 … 3840. With a = 0,
  // along is 0 and the value is 1920 · 65535 / 3839 ≈ 32776.04, stored as 32776. With a = 65535,
  // along is 1919 and the value is exactly 65535.
  const double along = static_cast<double>(end - start - 1) * (static_cast<double>(a) / 65535.0);
  const double value = (along + start - virtualStart) * 65535.0 / std::max(virtualLength - 1, 1);
  return static_cast<int32_t>(value);  // truncates towards zero
}

}  // namespace

std::string EncodeInputEvent(uint8_t type, int32_t a, int32_t b) {
  std::string out;
  out.reserve(kInputEventSize);
  out.push_back(static_cast<char>(type));
  PutLE32(out, a);
  PutLE32(out, b);
  PutLE32(out, 0);
  return out;
}

std::optional<InputEvent> DecodeInputEvent(std::string_view message) {
  if (message.size() < kInputEventSize) return std::nullopt;
  return InputEvent{static_cast<uint8_t>(message[0]), GetLE32(message, 1), GetLE32(message, 5)};
}

AbsolutePoint MoveToAbsolute(int32_t a, int32_t b, const DesktopRect& monitor, const DesktopRect& fallback,
                             const DesktopRect& virtualDesktop) {
  // Only the horizontal extent decides whether the monitor counts as empty.
  const DesktopRect& r = monitor.left >= monitor.right ? fallback : monitor;
  // The partner's values outside 0 … 65535 would reach past the streamed
  // monitor, or past the int range at the extremes: they count as its edge.
  a = std::clamp(a, 0, kPointerMax);
  b = std::clamp(b, 0, kPointerMax);
  return {Normalised(a, r.left, r.right, virtualDesktop.left, virtualDesktop.right - virtualDesktop.left),
          Normalised(b, r.top, r.bottom, virtualDesktop.top, virtualDesktop.bottom - virtualDesktop.top)};
}

int32_t AbsoluteToPixel(int32_t n, int32_t virtualStart, int32_t virtualLength) {
  // A zero or negative length is taken as 0, so every n maps to virtualStart. std::lround rounds
  // halves away from zero.
  const double pixel = static_cast<double>(n) * std::max(virtualLength - 1, 0) / 65535.0;
  return virtualStart + static_cast<int32_t>(std::lround(pixel));
}

std::optional<AbsolutePoint> NormalisePointer(int32_t x, int32_t y, const DesktopRect& picture) {
  const int64_t width = static_cast<int64_t>(picture.right) - picture.left;
  const int64_t height = static_cast<int64_t>(picture.bottom) - picture.top;
  if (width <= 0 || height <= 0) return std::nullopt;
  // The multiplication is done in 64 bits because 65535 times a pixel offset can exceed the int
  // range. A point left of or above the picture gives a negative value, which the clamp turns into
  // 0.
  const int64_t nx = (static_cast<int64_t>(x) - picture.left) * kPointerMax / width;
  const int64_t ny = (static_cast<int64_t>(y) - picture.top) * kPointerMax / height;
  return AbsolutePoint{static_cast<int32_t>(std::clamp<int64_t>(nx, 0, kPointerMax)),
                       static_cast<int32_t>(std::clamp<int64_t>(ny, 0, kPointerMax))};
}

}  // namespace morvanta
