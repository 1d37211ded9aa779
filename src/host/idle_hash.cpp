/*
 * Fingerprints a picture with XOR-then-multiply over every second pixel of every second row,
 * skipping pixels inside the excluded rectangles. ScaleRects maps such rectangles between picture
 * sizes, rounding outward.
 */
#include "host/idle_hash.h"

#include <cstring>

namespace morvanta {

uint64_t IdleHash(const uint8_t* bgra, int32_t stride, int32_t width, int32_t height,
                  std::span<const PixelRect> excluded) {
  uint64_t hash = kIdleHashSeed;
  for (int32_t y = 0; y < height; y += 2) {
    const uint8_t* row = bgra + static_cast<ptrdiff_t>(y) * stride;
    for (int32_t x = 0; x < width; x += 2) {
      bool skip = false;
      // A linear scan for each sampled pixel; with no rectangles, every sampled pixel is hashed.
      for (const PixelRect& r : excluded) {
        if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) {
          skip = true;
          break;
        }
      }
      if (skip) continue;
      uint32_t pixel;
      // memcpy reads the four bytes with no alignment requirement.
      std::memcpy(&pixel, row + static_cast<ptrdiff_t>(x) * 4, 4);
      hash = (hash ^ pixel) * kIdleHashPrime;
    }
  }
  return hash;
}

std::vector<PixelRect> ScaleRects(std::span<const PixelRect> rects, int32_t fromWidth, int32_t fromHeight,
                                  int32_t toWidth, int32_t toHeight) {
  std::vector<PixelRect> out;
  if (fromWidth <= 0 || fromHeight <= 0) return out;
  auto down = [](int32_t v, int32_t to, int32_t from) {
    const int64_t p = int64_t{v} * to;
    // Example: left 5 scaled from 2560 to 1920 gives 9600 / 2560 = 3.75, floored to 3; right 5 is
    // ceiled to 4.
    return static_cast<int32_t>(p >= 0 ? p / from : -((-p + from - 1) / from));
  };
  auto up = [](int32_t v, int32_t to, int32_t from) {
    const int64_t p = int64_t{v} * to;
    return static_cast<int32_t>(p >= 0 ? (p + from - 1) / from : -((-p) / from));
  };
  for (const PixelRect& r : rects) {
    out.push_back({down(r.left, toWidth, fromWidth), down(r.top, toHeight, fromHeight), up(r.right, toWidth, fromWidth),
                   up(r.bottom, toHeight, fromHeight)});
  }
  return out;
}

}  // namespace morvanta
