/*
 * Builds DIB byte buffers for the clipboard tests without using the codec under test. MakeDib
 * writes only the basic 40-byte header fields at their offsets and leaves the rest zero, for
 * hand-made edge cases such as short data. EncodeForm builds a complete image from a DibForm and a
 * top-down ARGB picture: colour masks, palette, rows padded to four bytes, and bottom-up or
 * top-down row order. Picture gives a 5 × 3 picture that the given form can hold exactly. AllForms
 * lists every form in both row orders, so a test can encode Picture(f) and compare the decoded
 * pixels with it.
 */
#pragma once
// Builds packed DIBs of every form for the tests, independently of the codec.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace morvanta::testing {

struct DibHeader {
  // 40 is the basic info header; EncodeForm also passes larger sizes for extended headers.
  uint32_t size = 40;
  int32_t width = 1;
  // Positive height means bottom-up rows; EncodeForm stores the negated height for top-down forms.
  int32_t height = 1;
  uint16_t planes = 1;
  uint16_t bitCount = 32;
  // 0 is plain RGB and 3 is bit-field masks, the two values EncodeForm handles.
  uint32_t compression = 0;
  uint32_t clrUsed = 0;
};

// `length` bytes, zero but for the header fields at the start.
inline std::vector<uint8_t> MakeDib(const DibHeader& h, size_t length) {
  // At least 40 bytes are allocated, so the header writes stay in bounds; the resize then cuts
  // back to length, so a length under 40 yields a truncated header.
  std::vector<uint8_t> b(length < 40 ? 40 : length, 0);
  WriteLE32(b.data(), h.size);
  WriteLE32(b.data() + 4, static_cast<uint32_t>(h.width));
  WriteLE32(b.data() + 8, static_cast<uint32_t>(h.height));
  WriteLE16(b.data() + 12, h.planes);
  WriteLE16(b.data() + 14, h.bitCount);
  WriteLE32(b.data() + 16, h.compression);
  // Offsets 20 to 31 and 36 to 39 are left zero.
  WriteLE32(b.data() + 32, h.clrUsed);
  b.resize(length);
  return b;
}

struct DibForm {
  uint16_t bitCount = 32;
  uint32_t compression = 0;
  bool topDown = false;
  std::vector<uint32_t> palette;  // ARGB; bit counts up to 8
  bool setClrUsed = false;        // biClrUsed = palette size, else 0 and a full table
  uint32_t headerSize = 40;
  uint32_t alphaMask = 0;  // only in a header of 56 bytes or more
};

// `picture`: top-down ARGB, width × height; colours the form can hold exactly.
inline std::vector<uint8_t> EncodeForm(const DibForm& f, const std::vector<uint32_t>& picture, int32_t width,
                                       int32_t height) {
  const bool bitfields = f.compression == 3;
  uint32_t red = 0, green = 0, blue = 0;
  // Masks are set only for bit-field forms: 5-6-5 for 16 bit and eight bits per channel for 32
  // bit.
  if (f.bitCount == 16 && bitfields) red = 0xF800, green = 0x07E0, blue = 0x001F;
  if (f.bitCount == 32 && bitfields) red = 0xFF0000, green = 0xFF00, blue = 0xFF;
  size_t entries = 0;
  // Palette size: biClrUsed entries when set, otherwise a full table of 2^bitCount, e.g. 16 for 4
  // bit.
  if (f.bitCount <= 8) entries = f.setClrUsed ? f.palette.size() : (size_t{1} << f.bitCount);
  // After a 40-byte header the three masks follow as 12 extra bytes; a larger header holds them
  // inside itself, so nothing is added.
  const size_t masksAfter = bitfields && f.headerSize == 40 ? 12 : 0;
  // Rows are padded to whole 32-bit words: 5 pixels at 24 bit is 15 bytes, rounded up to 16; at 1
  // bit, 5 bits still take 4 bytes.
  const size_t stride = ((static_cast<size_t>(f.bitCount) * width + 31) / 32) * 4;
  const size_t pixelOffset = f.headerSize + masksAfter + entries * 4;

  DibHeader h;
  h.size = f.headerSize;
  h.width = width;
  h.height = f.topDown ? -height : height;
  h.bitCount = f.bitCount;
  h.compression = f.compression;
  h.clrUsed = f.setClrUsed ? static_cast<uint32_t>(f.palette.size()) : 0;
  std::vector<uint8_t> b = MakeDib(h, pixelOffset + stride * height);
  if (bitfields) {
    // The masks always start at offset 40: right after a 40-byte header, or inside a larger one.
    uint8_t* m = b.data() + 40;
    WriteLE32(m, red);
    WriteLE32(m + 4, green);
    WriteLE32(m + 8, blue);
    if (f.headerSize >= 56) WriteLE32(m + 12, f.alphaMask);
  }
  // Palette entries are stored without their alpha byte, and at most `entries` of them are
  // written.
  for (size_t i = 0; i < f.palette.size() && i < entries; ++i) WriteLE32(b.data() + f.headerSize + masksAfter + i * 4, f.palette[i] & 0xFFFFFF);

  for (int32_t y = 0; y < height; ++y) {
    // Bottom-up forms store picture row y at stored row height-1-y, so the first stored row is the
    // bottom of the picture.
    uint8_t* row = b.data() + pixelOffset + stride * static_cast<size_t>(f.topDown ? y : height - 1 - y);
    for (int32_t x = 0; x < width; ++x) {
      const uint32_t px = picture[static_cast<size_t>(y) * width + x];
      const uint32_t r = px >> 16 & 0xFF, g = px >> 8 & 0xFF, bl = px & 0xFF;
      switch (f.bitCount) {
        case 1:
        case 4:
        case 8: {
          uint32_t index = 0;
          while (index < f.palette.size() && f.palette[index] != px) ++index;
          const size_t bit = static_cast<size_t>(x) * f.bitCount;
          // Pixels pack from the high bits: at 4 bit, x = 1 starts at bit 4, so the shift is 8 - 4
          // - 4 = 0, the low nibble.
          row[bit / 8] |= static_cast<uint8_t>(index << (8 - f.bitCount - bit % 8));
          break;
        }
        case 16: {
          // Without masks 16 bit is 5-5-5 with green at 5 bits; with masks it is 5-6-5 and green
          // keeps 6 bits.
          const uint32_t v = bitfields ? (r >> 3) << 11 | (g >> 2) << 5 | bl >> 3 : (r >> 3) << 10 | (g >> 3) << 5 | bl >> 3;
          WriteLE16(row + x * 2, static_cast<uint16_t>(v));
          break;
        }
        case 24:
          // 24-bit pixels are stored blue, green, red.
          row[x * 3] = static_cast<uint8_t>(bl);
          row[x * 3 + 1] = static_cast<uint8_t>(g);
          row[x * 3 + 2] = static_cast<uint8_t>(r);
          break;
        default:
          // A 32-bit bit-field form without an alpha mask gets its top byte cleared; any other
          // 32-bit form gets the ARGB value unchanged.
          WriteLE32(row + x * 4, bitfields && f.alphaMask == 0 ? px & 0xFFFFFF : px);
          break;
      }
    }
  }
  return b;
}

struct NamedForm {
  std::string name;
  DibForm form;
};

// A 5 × 3 picture (odd width: every row is padded) whose colours every form
// can hold exactly.
inline std::vector<uint32_t> Picture(const DibForm& f) {
  std::vector<uint32_t> px(15);
  for (size_t i = 0; i < px.size(); ++i) {
    if (f.bitCount <= 8) {
      // Palette forms pick colour (i * 7 + i / 5) mod size, so neighbours differ; with two
      // colours, i = 0..4 gives 0, 1, 0, 1, 0, and for i = 5 the row term adds one: 36 mod 2 = 0.
      px[i] = f.palette[(i * 7 + i / 5) % f.palette.size()];
    } else if (f.bitCount == 16) {
      // Full or empty channels survive 5 and 6 bits exactly.
      const uint32_t r = i & 1 ? 255 : 0, g = i & 2 ? 255 : 0, b = i & 4 ? 255 : 0;
      // Bits 0, 1 and 2 of i switch blue, green and red fully on or off.
      px[i] = 0xFF000000u | r << 16 | g << 8 | b;
    } else {
      // Channels stay within 0..255 for all 15 pixels: at i = 14 red is 238, green is 73 and blue
      // is 73.
      px[i] = 0xFF000000u | static_cast<uint32_t>(i * 17) << 16 | static_cast<uint32_t>(255 - i * 13) << 8 |
              static_cast<uint32_t>(i * 5 + 3);
    }
  }
  return px;
}

inline std::vector<NamedForm> AllForms() {
  std::vector<uint32_t> two = {0xFF000000u, 0xFFFFFFFFu};
  std::vector<uint32_t> sixteen, many;
  // Sixteen distinct colours; the first five form the partial table used with biClrUsed = 5.
  for (uint32_t i = 0; i < 16; ++i) sixteen.push_back(0xFF000000u | (i * 16) << 16 | (255 - i * 16) << 8 | i);
  // Red runs from 0 to 199, so every one of the 200 entries is distinct.
  for (uint32_t i = 0; i < 200; ++i) many.push_back(0xFF000000u | i << 16 | (i * 3 % 256) << 8 | (255 - i));
  std::vector<uint32_t> five(sixteen.begin(), sixteen.begin() + 5);

  std::vector<NamedForm> forms;
  for (bool topDown : {false, true}) {
    const std::string dir = topDown ? " top-down" : " bottom-up";
    // Aggregate order is bitCount, compression, topDown, palette, setClrUsed; headerSize and
    // alphaMask keep their defaults.
    forms.push_back({"1 bit" + dir, DibForm{1, 0u, topDown, two, false}});
    forms.push_back({"4 bit, full table" + dir, DibForm{4, 0u, topDown, sixteen, false}});
    forms.push_back({"4 bit, 5 colours used" + dir, DibForm{4, 0u, topDown, five, true}});
    forms.push_back({"8 bit, 200 colours used" + dir, DibForm{8, 0u, topDown, many, true}});
    forms.push_back({"16 bit 5-5-5" + dir, DibForm{16, 0u, topDown, {}, false}});
    forms.push_back({"16 bit 5-6-5 masks" + dir, DibForm{16, 3u, topDown, {}, false}});
    forms.push_back({"24 bit" + dir, DibForm{24, 0u, topDown, {}, false}});
    forms.push_back({"32 bit" + dir, DibForm{32, 0u, topDown, {}, false}});
    forms.push_back({"32 bit masks" + dir, DibForm{32, 3u, topDown, {}, false}});
    // The V5 header holds the masks inside its 124 bytes, so no mask bytes follow it, and
    // alphaMask, left at 0, is written as zero.
    DibForm v5{32, 3u, topDown, {}, false};
    v5.headerSize = 124;
    forms.push_back({"32 bit masks in a V5 header" + dir, v5});
  }
  return forms;
}

}  // namespace morvanta::testing
