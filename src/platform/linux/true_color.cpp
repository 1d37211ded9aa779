/*
 * Converts rows of TrueColor pixels of 8, 16, 24 or 32 bits in either byte order into 4-byte blue,
 * green, red, 255 pixels. Each channel mask becomes a shift and a width, each pixel is assembled
 * from its bytes in memory order, and each channel is scaled to 8 bits by Widen.
 */
#include "platform/linux/true_color.h"

#include <bit>
#include <cstring>
#include <initializer_list>

namespace morvanta {
namespace {

struct Channel {
  int shift = 0;  // position of the mask's lowest bit
  int bits = 0;   // width of the mask
};

Channel ChannelOf(uint32_t mask) {
  if (mask == 0) return {};
  return {std::countr_zero(mask), std::popcount(mask)};
}

// Shifts the mask down to bit 0 and tests for one run of ones, which low+1 then shares no bit
// with: 0b0111 & 0b1000 is 0, but 0b0101 & 0b0110 is not. A zero mask has to be rejected first, as
// CanConvert does, since countr_zero(0) is 32.
bool Contiguous(uint32_t mask) {
  const uint32_t low = mask >> std::countr_zero(mask);
  return (low & (low + 1)) == 0;
}

uint8_t Widen(uint32_t pixel, const Channel& c) {
  // The mask (1u << bits) - 1 is written so that a 32-bit channel gives all ones without shifting
  // by 32.
  uint32_t v = (pixel >> c.shift) & ((c.bits >= 32 ? 0 : (1u << c.bits)) - 1);
  if (c.bits >= 8) return static_cast<uint8_t>(v >> (c.bits - 8));
  v <<= 8 - c.bits;
  // Bit replication: a 5-bit 10110 becomes 10110000, then ORing in v >> 5 gives 10110101; a 1-bit
  // 1 goes 10000000, 11000000, 11110000, 11111111.
  for (int filled = c.bits; filled < 8; filled *= 2) v |= v >> filled;
  return static_cast<uint8_t>(v);
}

}  // namespace

bool CanConvert(const TrueColorFormat& f) {
  if (f.bitsPerPixel != 8 && f.bitsPerPixel != 16 && f.bitsPerPixel != 24 && f.bitsPerPixel != 32) return false;
  // all holds every bit a pixel of this size has; the 32-bit case is spelled out so nothing is
  // shifted by 32.
  const uint32_t all = f.bitsPerPixel == 32 ? 0xFFFFFFFFu : (1u << f.bitsPerPixel) - 1;
  for (uint32_t mask : {f.redMask, f.greenMask, f.blueMask})
    if (mask == 0 || (mask & ~all) != 0 || !Contiguous(mask)) return false;
  return true;
}

void ConvertRowToBgra(const TrueColorFormat& f, const uint8_t* src, int32_t width, uint8_t* dst) {
  // The common screen needs no conversion.
  if (f.bitsPerPixel == 32 && !f.msbFirst && f.redMask == 0xFF0000 && f.greenMask == 0xFF00 && f.blueMask == 0xFF) {
    std::memcpy(dst, src, static_cast<size_t>(width) * 4);
    return;
  }
  const Channel red = ChannelOf(f.redMask);
  const Channel green = ChannelOf(f.greenMask);
  const Channel blue = ChannelOf(f.blueMask);
  const int bytes = f.bitsPerPixel / 8;
  for (int32_t x = 0; x < width; ++x, src += bytes, dst += 4) {
    uint32_t pixel = 0;
    for (int i = 0; i < bytes; ++i) {
      // Bytes are combined most significant first: with msbFirst the first byte in memory, else
      // the last; a little-endian 16-bit pixel stored as 1F F8 gives 0xF81F.
      const int from = f.msbFirst ? i : bytes - 1 - i;
      pixel = (pixel << 8) | src[from];
    }
    dst[0] = Widen(pixel, blue);
    dst[1] = Widen(pixel, green);
    dst[2] = Widen(pixel, red);
    dst[3] = 255;
  }
}

}  // namespace morvanta
