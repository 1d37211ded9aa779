#pragma once
// Packed device-independent bitmaps (a BITMAPINFOHEADER or a larger header,
// then masks or a colour table, then pixel rows), the image form of the
// clipboard on the wire. Pure functions on bytes: the layout check every
// reader applies first, decoding to 32-bit ARGB pixels and encoding from them.
// Platform backends whose clipboard holds something else convert through
// these; a Windows backend would hand the bytes through unchanged.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace morvanta {

inline constexpr uint32_t kDibInfoHeaderSize = 40;
inline constexpr uint32_t kDibRgb = 0;        // BI_RGB
inline constexpr uint32_t kDibBitfields = 3;  // BI_BITFIELDS
inline constexpr int32_t kDibMaxDimension = 32768;

// Where everything lies in a packed DIB that passed the layout check.
struct DibLayout {
  uint32_t headerSize = 0;
  int32_t width = 0;
  int32_t height = 0;  // absolute value
  bool topDown = false;  // a negative height in the header
  uint16_t bitCount = 0;
  uint32_t compression = 0;
  uint32_t colorsUsed = 0;
  uint64_t stride = 0;       // bytes per row, padded to 4
  uint64_t pixelOffset = 0;  // where the rows start
  uint64_t pixelBytes = 0;   // |height| × stride
  // Number of colour-table entries present (bit counts up to 8).
  uint64_t paletteEntries = 0;
};

// The layout check of a received bitmap (n = bytes.size()):
//  1. n >= 40; biSize >= 40 and <= n.
//  2. biWidth 1..32768; biHeight not 0, |biHeight| <= 32768.
//  3. biPlanes 1; biBitCount 1, 4, 8, 16, 24 or 32; biCompression BI_RGB or BI_BITFIELDS.
//  4. p = |biHeight| × stride, stride = ((biBitCount × biWidth + 31) / 32) × 4.
//  5. biBitCount <= 8: n >= biSize + c × 4 + p, c = biClrUsed, or 2^biBitCount when 0.
//  6. else BI_BITFIELDS with biSize 40: n >= 40 + 12 + p (the three masks).
//  7. else n >= biSize + biClrUsed × 4 + p.
// std::nullopt when any rule fails. All arithmetic is 64-bit.
std::optional<DibLayout> CheckDibLayout(std::span<const uint8_t> bytes);

// Pixels in the order Qt's ARGB32 and Windows' BGRA keep them in memory:
// one 32-bit value 0xAARRGGBB per pixel, rows top-down, no padding.
struct ArgbPixels {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint32_t> pixels;
  // True when some pixel is not fully opaque.
  bool hasAlpha = false;
};

// The most pixels DecodeDib produces (256 MiB of ARGB). A 16 MiB DIB at one
// bit per pixel could otherwise ask for half a gigabyte.
inline constexpr uint64_t kDibMaxDecodedPixels = 64ull * 1024 * 1024;

// Decodes every form the layout check accepts: 1/4/8 bits with a colour table,
// 16 bits (5-5-5 or masks), 24 bits, 32 bits (BI_RGB, or masks), top-down or
// bottom-up. 32-bit BI_RGB rows use their fourth byte as alpha unless it is 0
// throughout (then the picture is opaque, as most Windows programs leave it).
// std::nullopt for bytes the check refuses, for masks on 1/4/8/24-bit rows,
// and above kDibMaxDecodedPixels.
std::optional<ArgbPixels> DecodeDib(std::span<const uint8_t> bytes);

// The form the Windows clipboard hands out: a 40-byte BITMAPINFOHEADER,
// 32 bits per pixel, BI_RGB, rows bottom-up, alpha in the fourth byte.
// `rows` is top-down ARGB, `rowStride` bytes apart. Empty for a picture outside
// 1..32768 in either dimension.
std::vector<uint8_t> EncodeDib(const uint8_t* rows, int32_t width, int32_t height, size_t rowStride);

// The size EncodeDib's result would have (40 + 4 × width × height).
uint64_t EncodedDibSize(int32_t width, int32_t height);

}  // namespace morvanta
