/*
 * Stores a BGRA picture losslessly and restores it. StillDeltaRows turns each pixel's blue, green
 * and red into differences from the pixel to its left and drops the fourth byte; PackStill
 * compresses that raw buffer with xpress. UnpackStill reverses this: it decompresses to the stated
 * raw size, then StillRebuildRows sums the differences back and sets the fourth byte to 255. Both
 * entry points check the dimensions first, which also bounds every size they compute.
 */
#include "codec/still.h"

#include "xpress/xpress.h"

namespace morvanta {
namespace {

bool ValidDimensions(int width, int height) {
  return width >= 1 && width <= kStillMaxDimension && height >= 1 && height <= kStillMaxDimension;
}

}  // namespace

// Row pointers are computed from y alone, so each row starts its running B, G, R at zero. Example:
// a row with blue 10 then 7 stores 10 and 253, since 7 - 10 wraps modulo 256.
void StillDeltaRows(const uint8_t* bgra, int width, int height, uint8_t* raw) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* p = bgra + static_cast<size_t>(y) * width * 4;
    uint8_t* r = raw + static_cast<size_t>(y) * width * 3;
    uint8_t b = 0, g = 0, red = 0;
    for (int x = 0; x < width; ++x, p += 4, r += 3) {
      r[0] = static_cast<uint8_t>(p[0] - b);
      r[1] = static_cast<uint8_t>(p[1] - g);
      r[2] = static_cast<uint8_t>(p[2] - red);
      b = p[0];
      g = p[1];
      red = p[2];
    }
  }
}

void StillRebuildRows(const uint8_t* raw, int width, int height, uint8_t* bgra) {
  for (int y = 0; y < height; ++y) {
    const uint8_t* r = raw + static_cast<size_t>(y) * width * 3;
    uint8_t* p = bgra + static_cast<size_t>(y) * width * 4;
    uint8_t b = 0, g = 0, red = 0;
    for (int x = 0; x < width; ++x, r += 3, p += 4) {
      // Running sums undo the deltas with the same modulo-256 wrap: 10 + 253 = 263, which wraps to
      // 7, the original blue.
      b = static_cast<uint8_t>(b + r[0]);
      g = static_cast<uint8_t>(g + r[1]);
      red = static_cast<uint8_t>(red + r[2]);
      p[0] = b;
      p[1] = g;
      p[2] = red;
      p[3] = 255;
    }
  }
}

PackedStill PackStill(std::span<const uint8_t> bgra, int width, int height) {
  PackedStill result;
  if (!ValidDimensions(width, height)) return result;
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  // The span may be longer than width * height * 4; only that many leading bytes are read.
  if (bgra.size() < pixels * 4) return result;
  std::vector<uint8_t> raw(pixels * 3);
  StillDeltaRows(bgra.data(), width, height, raw.data());
  auto compressed = xpress::Compress(raw);
  // The compressor's output buffer is the raw size plus 64 KiB; a still that
  // would not fit is not sent.
  if (compressed.size() > raw.size() + 65536) return result;
  result.compressed = std::move(compressed);
  // The cast cannot overflow: the largest picture, 8192 by 8192, gives 201,326,592 raw bytes.
  result.rawSize = static_cast<uint32_t>(raw.size());
  return result;
}

bool UnpackStill(std::span<const uint8_t> compressed, uint32_t rawSize, int width, int height,
                 std::vector<uint8_t>& bgra) {
  if (!ValidDimensions(width, height)) return false;
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  // Checking the size before decompressing means StillRebuildRows can read exactly width * height
  // * 3 bytes from raw.
  if (rawSize != pixels * 3) return false;
  std::vector<uint8_t> raw;
  if (!xpress::Decompress(compressed, rawSize, raw)) return false;
  // Earlier contents of bgra are discarded; every byte is then written by StillRebuildRows.
  bgra.resize(pixels * 4);
  StillRebuildRows(raw.data(), width, height, bgra.data());
  return true;
}

}  // namespace morvanta
