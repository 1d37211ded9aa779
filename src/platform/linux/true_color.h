#pragma once
// Pixels of a TrueColor X screen in any of its memory layouts (16-bit 565,
// 24-bit packed, 30-bit deep colour, either byte order) turned into the
// capture's BGRA. Plain C++, so the conversion is tested without a server.
#include <cstdint>

namespace morvanta {

struct TrueColorFormat {
  int bitsPerPixel = 32;  // 8, 16, 24 or 32
  bool msbFirst = false;  // the pixel's most significant byte comes first
  // The visual's channel masks; each one contiguous run of bits.
  uint32_t redMask = 0;
  uint32_t greenMask = 0;
  uint32_t blueMask = 0;
};

// The format has a pixel size this code reads and three usable masks.
bool CanConvert(const TrueColorFormat& format);

// `width` pixels from `source` into `bgra` (4 bytes each: blue, green, red,
// 255; the common 32-bit BGRX layout is copied as it is). Channels narrower
// than 8 bits are widened by repeating their bits (a 5-bit 31 becomes 255),
// wider ones keep their top 8 bits. Only for formats CanConvert accepts.
void ConvertRowToBgra(const TrueColorFormat& format, const uint8_t* source, int32_t width, uint8_t* bgra);

}  // namespace morvanta
