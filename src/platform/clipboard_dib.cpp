/*
 * Parses, decodes and encodes packed DIBs without shared state. CheckDibLayout reads the header
 * fields at fixed offsets and works out where the colour table, masks and rows lie, checking that
 * all of it is present. DecodeDib relies on that checked layout to index the bytes directly: it
 * first sets up masks or a palette, then turns each stored row into top-down 0xAARRGGBB values.
 * EncodeDib writes the single 32-bit bottom-up form back.
 */
#include "platform/clipboard_dib.h"

#include <bit>
#include <cstring>
#include <limits>

#include "core/bytes.h"

namespace morvanta {
namespace {

// BITMAPINFOHEADER fields.
constexpr size_t kOffWidth = 4, kOffHeight = 8, kOffPlanes = 12, kOffBitCount = 14, kOffCompression = 16,
                 kOffSizeImage = 20, kOffClrUsed = 32;
// Masks inside a BITMAPV2INFOHEADER or larger (52 bytes), alpha from 56 bytes on.
constexpr size_t kOffRedMask = 40;
// A 52-byte header holds the three colour masks at bytes 40..51; from 56 bytes on it also holds
// the alpha mask at 52..55.
constexpr uint32_t kV2HeaderSize = 52, kV3HeaderSize = 56;

bool KnownBitCount(uint16_t bits) {
  return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// One colour channel described by a bit mask, scaled to 0..255.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;

  // The shift is the position of the mask's lowest set bit, and max is the mask shifted down:
  // 0x03E0 gives shift 5 and max 31.
  explicit Channel(uint32_t m) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    max = m >> shift;
  }
  uint32_t Scale(uint32_t pixel) const {
    if (max == 0) return 0;
    // Rounds to the nearest value: with max 31, a field of 16 gives (16 × 255 + 15) / 31 = 132.
    return static_cast<uint32_t>((static_cast<uint64_t>((pixel & mask) >> shift) * 255 + max / 2) / max);
  }
};

struct Masks {
  Channel r, g, b, a;
};

uint32_t Argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b) { return a << 24 | r << 16 | g << 8 | b; }

}  // namespace

std::optional<DibLayout> CheckDibLayout(std::span<const uint8_t> bytes) {
  const uint64_t n = bytes.size();
  if (n < kDibInfoHeaderSize) return std::nullopt;
  const uint8_t* p = bytes.data();
  DibLayout d;
  d.headerSize = ReadLE32(p);
  // The header must lie inside the buffer, which keeps the mask reads of DecodeDib in bounds.
  if (d.headerSize < kDibInfoHeaderSize || d.headerSize > n) return std::nullopt;

  // Read as signed 32-bit and widened to 64 bits, so negating the lowest int32 height cannot
  // overflow.
  const int64_t width = static_cast<int32_t>(ReadLE32(p + kOffWidth));
  const int64_t height = static_cast<int32_t>(ReadLE32(p + kOffHeight));
  const int64_t absHeight = height < 0 ? -height : height;
  if (width < 1 || width > kDibMaxDimension) return std::nullopt;
  if (height == 0 || absHeight > kDibMaxDimension) return std::nullopt;

  const uint16_t planes = ReadLE16(p + kOffPlanes);
  d.bitCount = ReadLE16(p + kOffBitCount);
  d.compression = ReadLE32(p + kOffCompression);
  if (planes != 1 || !KnownBitCount(d.bitCount)) return std::nullopt;
  if (d.compression != kDibRgb && d.compression != kDibBitfields) return std::nullopt;

  d.width = static_cast<int32_t>(width);
  d.height = static_cast<int32_t>(absHeight);
  d.topDown = height < 0;
  d.colorsUsed = ReadLE32(p + kOffClrUsed);
  // Rows are padded to 4 bytes: 24 bits × width 3 is 72 bits, (72 + 31) / 32 = 3 words, so 12
  // bytes.
  d.stride = ((static_cast<uint64_t>(d.bitCount) * static_cast<uint64_t>(width) + 31) / 32) * 4;
  d.pixelBytes = static_cast<uint64_t>(absHeight) * d.stride;

  if (d.bitCount <= 8) {
    // biClrUsed may exceed 2^bitCount; its full table must still be present, and DecodeDib reads
    // only the first 2^bitCount entries.
    const uint64_t c = d.colorsUsed != 0 ? d.colorsUsed : (uint64_t{1} << d.bitCount);
    d.paletteEntries = c;
    d.pixelOffset = d.headerSize + c * 4;
  } else if (d.compression == kDibBitfields && d.headerSize == kDibInfoHeaderSize) {
    // BI_BITFIELDS after a 40-byte header stores its three 4-byte masks right behind it.
    d.pixelOffset = kDibInfoHeaderSize + 12;
  } else {
    d.pixelOffset = d.headerSize + static_cast<uint64_t>(d.colorsUsed) * 4;
  }
  // In 64 bits none of these sums can overflow: the largest term is a 32-bit biClrUsed times 4.
  if (n < d.pixelOffset + d.pixelBytes) return std::nullopt;
  return d;
}

std::optional<ArgbPixels> DecodeDib(std::span<const uint8_t> bytes) {
  const auto layout = CheckDibLayout(bytes);
  if (!layout) return std::nullopt;
  const DibLayout& d = *layout;
  const uint64_t count = static_cast<uint64_t>(d.width) * static_cast<uint64_t>(d.height);
  // Limits memory even for bytes that are all present: 32768 × 32768 is 2^30 pixels, far above the
  // 2^26 limit.
  if (count > kDibMaxDecodedPixels) return std::nullopt;
  const uint8_t* p = bytes.data();

  // Where the masks are, and which ones: only 16- and 32-bit rows have them.
  Masks masks{Channel(0), Channel(0), Channel(0), Channel(0)};
  bool alphaFromMask = false;
  if (d.compression == kDibBitfields) {
    if (d.bitCount != 16 && d.bitCount != 32) return std::nullopt;
    // A header of 41..51 bytes is refused because the three masks would straddle its end.
    if (d.headerSize != kDibInfoHeaderSize && d.headerSize < kV2HeaderSize) return std::nullopt;
    const uint8_t* m = p + kOffRedMask;  // right after a 40-byte header, or inside a larger one
    masks = {Channel(ReadLE32(m)), Channel(ReadLE32(m + 4)), Channel(ReadLE32(m + 8)), Channel(0)};
    if (d.headerSize >= kV3HeaderSize) {
      masks.a = Channel(ReadLE32(m + 12));
      alphaFromMask = masks.a.mask != 0;
    }
  } else if (d.bitCount == 16) {
    // BI_RGB 16-bit rows are 5-5-5: red in bits 10..14, green in 5..9 and blue in 0..4, with no
    // alpha.
    masks = {Channel(0x7C00), Channel(0x03E0), Channel(0x001F), Channel(0)};
  }

  std::vector<uint32_t> palette;
  if (d.bitCount <= 8) {
    const uint64_t entries = std::min<uint64_t>(d.paletteEntries, uint64_t{1} << d.bitCount);
    // The table always has 2^bitCount slots, so any index taken from the pixel bits falls inside
    // it.
    palette.assign(uint64_t{1} << d.bitCount, Argb(255, 0, 0, 0));  // indices past the table read black
    const uint8_t* t = p + d.headerSize;
    // Table entries are stored as blue, green, red and a reserved byte; the reserved byte is
    // ignored and alpha is 255.
    for (uint64_t i = 0; i < entries; ++i) palette[i] = Argb(255, t[i * 4 + 2], t[i * 4 + 1], t[i * 4]);
  }

  ArgbPixels out;
  out.width = d.width;
  out.height = d.height;
  out.pixels.resize(count);
  bool anyAlpha = false;
  for (int32_t y = 0; y < d.height; ++y) {
    // Bottom-up data stores the picture's last row first, so output row 0 reads the last stored
    // row.
    const int32_t srcRow = d.topDown ? y : d.height - 1 - y;
    const uint8_t* row = p + d.pixelOffset + static_cast<uint64_t>(srcRow) * d.stride;
    uint32_t* dst = out.pixels.data() + static_cast<uint64_t>(y) * static_cast<uint64_t>(d.width);
    for (int32_t x = 0; x < d.width; ++x) {
      switch (d.bitCount) {
        case 1:
        case 4:
        case 8: {
          const uint32_t bitPos = static_cast<uint32_t>(x) * d.bitCount;
          // Earlier pixels sit in the higher bits: at 4 bits and x = 3, bitPos is 12, so the pixel
          // is the low nibble of byte 1 (shift 0).
          const uint32_t shift = 8 - d.bitCount - (bitPos % 8);
          const uint32_t index = (row[bitPos / 8] >> shift) & ((1u << d.bitCount) - 1);
          dst[x] = palette[index];
          break;
        }
        case 16: {
          const uint32_t v = ReadLE16(row + x * 2);
          const uint32_t a = alphaFromMask ? masks.a.Scale(v) : 255;
          dst[x] = Argb(a, masks.r.Scale(v), masks.g.Scale(v), masks.b.Scale(v));
          break;
        }
        case 24: {
          const uint8_t* s = row + x * 3;
          dst[x] = Argb(255, s[2], s[1], s[0]);
          break;
        }
        default: {  // 32
          const uint32_t v = ReadLE32(row + x * 4);
          if (d.compression == kDibBitfields) {
            const uint32_t a = alphaFromMask ? masks.a.Scale(v) : 255;
            dst[x] = Argb(a, masks.r.Scale(v), masks.g.Scale(v), masks.b.Scale(v));
          } else {
            // A little-endian read of B, G, R, A bytes is already 0xAARRGGBB.
            dst[x] = v;
            anyAlpha = anyAlpha || (v >> 24) != 0;
          }
          break;
        }
      }
    }
  }
  // A fourth byte that is 0 everywhere is padding, not transparency.
  if (d.bitCount == 32 && d.compression == kDibRgb && !anyAlpha) {
    for (auto& v : out.pixels) v |= 0xFF000000u;
  }
  // Palette and 24-bit pixels are always opaque, so only masked or 32-bit BI_RGB pixels can set
  // this.
  for (uint32_t v : out.pixels) {
    if ((v >> 24) != 0xFF) {
      out.hasAlpha = true;
      break;
    }
  }
  return out;
}

uint64_t EncodedDibSize(int32_t width, int32_t height) {
  if (width <= 0 || height <= 0) return kDibInfoHeaderSize;
  // For example, 100 × 50 gives 40 + 20000 = 20040 bytes.
  return kDibInfoHeaderSize + 4ull * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
}

std::vector<uint8_t> EncodeDib(const uint8_t* rows, int32_t width, int32_t height, size_t rowStride) {
  // `rows` must hold `height` rows, `rowStride` bytes apart, with at least width × 4 bytes in
  // each.
  if (width < 1 || height < 1 || width > kDibMaxDimension || height > kDibMaxDimension) return {};
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  const size_t pixelBytes = rowBytes * static_cast<size_t>(height);
  std::vector<uint8_t> out(kDibInfoHeaderSize + pixelBytes, 0);
  uint8_t* h = out.data();
  WriteLE32(h, kDibInfoHeaderSize);
  WriteLE32(h + kOffWidth, static_cast<uint32_t>(width));
  WriteLE32(h + kOffHeight, static_cast<uint32_t>(height));  // positive: bottom-up
  WriteLE16(h + kOffPlanes, 1);
  WriteLE16(h + kOffBitCount, 32);
  WriteLE32(h + kOffCompression, kDibRgb);
  WriteLE32(h + kOffSizeImage, static_cast<uint32_t>(pixelBytes));
  // ARGB32 in memory is B, G, R, A: the rows copy as they are, last row first.
  for (int32_t y = 0; y < height; ++y) {
    // Input row y goes to slot height − 1 − y, so the top row is stored last, as the positive
    // height requires.
    std::memcpy(out.data() + kDibInfoHeaderSize + static_cast<size_t>(height - 1 - y) * rowBytes,
                rows + static_cast<size_t>(y) * rowStride, rowBytes);
  }
  return out;
}

}  // namespace morvanta
