#pragma once
// The idle check's fingerprint of a picture: a 64-bit FNV-style hash over
// every second pixel of every second row, leaving out this program's own
// windows (their content mirrors the viewer, not the host's screen).
#include <cstdint>
#include <span>
#include <vector>

#include "platform/screen_capture.h"

namespace morvanta {

inline constexpr uint64_t kIdleHashSeed = 0x14650FB0739D0383ull;
inline constexpr uint64_t kIdleHashPrime = 0x100000001B3ull;

// A pixel is left out when left <= x < right and top <= y < bottom for one of
// `excluded`. `bgra` is top-down with `stride` bytes per row.
uint64_t IdleHash(const uint8_t* bgra, int32_t stride, int32_t width, int32_t height,
                  std::span<const PixelRect> excluded);

// Rectangles of a picture of size `from` scaled to size `to`: left and top
// rounded down, right and bottom rounded up. Nothing when `from` is empty.
std::vector<PixelRect> ScaleRects(std::span<const PixelRect> rects, int32_t fromWidth, int32_t fromHeight,
                                  int32_t toWidth, int32_t toHeight);

}  // namespace morvanta
