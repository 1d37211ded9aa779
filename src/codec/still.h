#pragma once
// Lossless stills: an exact copy of an idle screen, sent after the idle
// refresh frame.
//
// Raw still: for each row top to bottom and each pixel left to right, the
// differences blue, green and red minus those of the pixel to its left
// (modulo 256; the first pixel of a row is taken against 0, 0, 0). The fourth
// byte of each pixel is not sent. The raw still is compressed with the
// LZ77+Huffman codec in raw mode; the receiver is told the raw size.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace morvanta {

inline constexpr int kStillMaxDimension = 8192;
// The host sends a still only when its compressed size is below this.
inline constexpr size_t kStillMaxSendBytes = 6 * 1024 * 1024;

struct PackedStill {
  std::vector<uint8_t> compressed;  // empty: nothing to send
  uint32_t rawSize = 0;
};

// Top-down BGRA pixels, stride 4 * width. Gives an empty result when the
// picture is not 1..8192 pixels each way or `bgra` is shorter than
// width * height * 4.
PackedStill PackStill(std::span<const uint8_t> bgra, int width, int height);

// Rebuilds the picture into `bgra` (width * height * 4 bytes, fourth byte
// 255). Refuses a width or height outside 1..8192, a raw size other than
// width * height * 3, and data that does not decompress to exactly that size.
bool UnpackStill(std::span<const uint8_t> compressed, uint32_t rawSize, int width, int height,
                 std::vector<uint8_t>& bgra);

// The two halves of the transform, exposed for tests and benchmarks.
void StillDeltaRows(const uint8_t* bgra, int width, int height, uint8_t* raw);
void StillRebuildRows(const uint8_t* raw, int width, int height, uint8_t* bgra);

}  // namespace morvanta
