// The received-bitmap check and the packed-DIB codec: every rule of the check
// at its boundary, and every accepted form decoded to the same pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "clipboard/clip_sync.h"
#include "core/bytes.h"
#include "dib_builder.h"
#include "platform/clipboard_dib.h"

namespace morvanta {
namespace {

using testing::DibHeader;
using testing::MakeDib;

struct CheckCase {
  std::string name;
  DibHeader header;
  size_t length;  // bytes in the payload
  bool valid;
};

// Header fields only; the payload is `length` bytes with the header at its start.
DibHeader H(int32_t w, int32_t h, uint16_t bits, uint32_t compression = kDibRgb, uint32_t clrUsed = 0) {
  DibHeader d;
  d.width = w;
  d.height = h;
  d.bitCount = bits;
  d.compression = compression;
  d.clrUsed = clrUsed;
  return d;
}

DibHeader WithSize(DibHeader d, uint32_t size) {
  d.size = size;
  return d;
}
DibHeader WithPlanes(DibHeader d, uint16_t planes) {
  d.planes = planes;
  return d;
}

std::vector<CheckCase> CheckCases() {
  // 32-bit, 1 × 1: 40 + 4 bytes.
  const DibHeader one = H(1, 1, 32);
  return {
      {"payload of 39 bytes", one, 39, false},
      {"exactly header and one pixel", one, 44, true},
      {"header size 39", WithSize(one, 39), 44, false},
      {"header size 44 = n with no room for pixels", WithSize(one, 44), 44, false},
      {"header size 45 > n", WithSize(one, 45), 45, false},
      {"V5 header and one pixel", WithSize(one, 124), 128, true},
      {"V5 header, one byte short", WithSize(one, 124), 127, false},

      {"width 0", H(0, 1, 32), 44, false},
      {"width -1", H(-1, 1, 32), 44, false},
      {"width 1", H(1, 1, 32), 44, true},
      // 1 bit: stride (32768 + 31) / 32 × 4 = 4096; two palette entries.
      {"width 32768", H(32768, 1, 1), 40 + 8 + 4096, true},
      {"width 32769", H(32769, 1, 1), 40 + 8 + 4100, false},

      {"height 0", H(1, 0, 32), 44, false},
      {"height -1 (top-down)", H(1, -1, 32), 44, true},
      {"height 32768", H(1, 32768, 1), 40 + 8 + 32768 * 4, true},
      {"height -32768", H(1, -32768, 1), 40 + 8 + 32768 * 4, true},
      {"height 32769", H(1, 32769, 1), 40 + 8 + 32769 * 4, false},
      {"height -32769", H(1, -32769, 1), 40 + 8 + 32769 * 4, false},
      {"height INT32_MIN", H(1, INT32_MIN, 1), 4096, false},

      {"planes 0", WithPlanes(one, 0), 44, false},
      {"planes 2", WithPlanes(one, 2), 44, false},

      {"bit count 0", H(1, 1, 0), 1000, false},
      {"bit count 2", H(1, 1, 2), 1000, false},
      {"bit count 15", H(1, 1, 15), 1000, false},
      {"bit count 48", H(1, 1, 48), 1000, false},
      {"bit count 1", H(1, 1, 1), 40 + 8 + 4, true},
      {"bit count 4", H(1, 1, 4), 40 + 64 + 4, true},
      {"bit count 8", H(1, 1, 8), 40 + 1024 + 4, true},
      {"bit count 16", H(1, 1, 16), 44, true},
      {"bit count 24", H(1, 1, 24), 44, true},

      {"compression RLE8", H(1, 1, 8, 1), 2000, false},
      {"compression RLE4", H(1, 1, 4, 2), 2000, false},
      {"compression JPEG", H(1, 1, 24, 4), 2000, false},
      {"compression PNG", H(1, 1, 24, 5), 2000, false},

      // Colour tables: 2^bits entries when biClrUsed is 0, else biClrUsed.
      {"8 bit, full table, exact", H(4, 1, 8), 40 + 1024 + 4, true},
      {"8 bit, full table, one short", H(4, 1, 8), 40 + 1024 + 3, false},
      {"8 bit, 2 colours used, exact", H(4, 1, 8, kDibRgb, 2), 40 + 8 + 4, true},
      {"8 bit, 2 colours used, one short", H(4, 1, 8, kDibRgb, 2), 40 + 8 + 3, false},
      {"4 bit, full table, exact", H(8, 2, 4), 40 + 64 + 8, true},
      {"4 bit, full table, one short", H(8, 2, 4), 40 + 64 + 7, false},
      {"1 bit, 1 colour used, exact", H(33, 1, 1, kDibRgb, 1), 40 + 4 + 8, true},
      {"8 bit, biClrUsed 0xFFFFFFFF", H(1, 1, 8, kDibRgb, 0xFFFFFFFFu), 1 << 20, false},
      {"24 bit with a 3-entry table, exact", H(1, 1, 24, kDibRgb, 3), 40 + 12 + 4, true},
      {"24 bit with a 3-entry table, one short", H(1, 1, 24, kDibRgb, 3), 40 + 12 + 3, false},

      // BI_BITFIELDS: three masks after a 40-byte header; inside a larger one.
      {"32 bit masks, exact", H(1, 1, 32, kDibBitfields), 40 + 12 + 4, true},
      {"32 bit masks, one short", H(1, 1, 32, kDibBitfields), 40 + 12 + 3, false},
      {"16 bit masks, exact", H(2, 1, 16, kDibBitfields), 40 + 12 + 4, true},
      {"16 bit masks, one short", H(2, 1, 16, kDibBitfields), 40 + 12 + 3, false},
      {"masks in a V4 header", WithSize(H(1, 1, 32, kDibBitfields), 108), 108 + 4, true},
      {"masks in a V4 header, one short", WithSize(H(1, 1, 32, kDibBitfields), 108), 108 + 3, false},

      // 24 bit, 4000 pixels wide: 12000 bytes per row.
      {"4000 wide, 10 rows, exact", H(4000, 10, 24), 40 + 120000, true},
      {"4000 wide, 10 rows, one byte short", H(4000, 10, 24), 40 + 120000 - 1, false},
      {"4000 wide, 10 rows, one row short", H(4000, 10, 24), 40 + 108000, false},
      // 4 GiB of pixels claimed: no overflow into a small number.
      {"32768 × 32768 × 32 bit in 1 MiB", H(32768, 32768, 32), 1 << 20, false},
  };
}

TEST(BitmapCheck, EveryRuleAtItsBoundary) {
  for (const auto& c : CheckCases()) {
    const std::vector<uint8_t> bytes = MakeDib(c.header, c.length);
    EXPECT_EQ(IsValidClipboardBitmap(bytes), c.valid) << c.name;
  }
}

TEST(BitmapCheck, LayoutOfAcceptedForms) {
  auto layout = CheckDibLayout(MakeDib(H(5, -3, 4, kDibRgb, 3), 40 + 12 + 12));
  ASSERT_TRUE(layout);
  EXPECT_TRUE(layout->topDown);
  EXPECT_EQ(layout->height, 3);
  EXPECT_EQ(layout->stride, 4u);
  EXPECT_EQ(layout->pixelOffset, 52u);

  layout = CheckDibLayout(MakeDib(H(3, 2, 32, kDibBitfields), 40 + 12 + 24));
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->pixelOffset, 52u) << "pixels after the three masks";
}

// ---- decoding -------------------------------------------------------------

TEST(DibDecode, EveryAcceptedFormGivesThePicture) {
  for (const auto& f : testing::AllForms()) {
    const auto picture = testing::Picture(f.form);
    const auto bytes = testing::EncodeForm(f.form, picture, 5, 3);
    ASSERT_TRUE(IsValidClipboardBitmap(bytes)) << f.name;
    auto decoded = DecodeDib(bytes);
    ASSERT_TRUE(decoded) << f.name;
    EXPECT_EQ(decoded->width, 5) << f.name;
    EXPECT_EQ(decoded->height, 3) << f.name;
    EXPECT_EQ(decoded->pixels, picture) << f.name;
    EXPECT_FALSE(decoded->hasAlpha) << f.name;
  }
}

TEST(DibDecode, AlphaOf32BitRows) {
  // Fourth byte 0 everywhere: padding, the picture is opaque.
  testing::DibForm plain{32, kDibRgb, false, {}, false};
  std::vector<uint32_t> noAlpha = {0x00102030u, 0x00405060u};
  auto decoded = DecodeDib(testing::EncodeForm(plain, noAlpha, 2, 1));
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->hasAlpha);
  EXPECT_EQ(decoded->pixels, (std::vector<uint32_t>{0xFF102030u, 0xFF405060u}));

  // Any non-zero fourth byte: it is alpha.
  std::vector<uint32_t> withAlpha = {0x80102030u, 0x00405060u};
  decoded = DecodeDib(testing::EncodeForm(plain, withAlpha, 2, 1));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->hasAlpha);
  EXPECT_EQ(decoded->pixels, withAlpha);

  // A V5 header's alpha mask.
  testing::DibForm v5{32, kDibBitfields, false, {}, false};
  v5.headerSize = 124;
  v5.alphaMask = 0xFF000000u;
  decoded = DecodeDib(testing::EncodeForm(v5, withAlpha, 2, 1));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->hasAlpha);
  EXPECT_EQ(decoded->pixels, withAlpha);
}

TEST(DibDecode, RefusesWhatItCannotShowSafely) {
  // Masks on 24-bit rows mean nothing.
  EXPECT_FALSE(DecodeDib(MakeDib(H(1, 1, 24, kDibBitfields), 40 + 12 + 4)));
  // Masks with a header too short to hold them and too long to be followed by them.
  EXPECT_FALSE(DecodeDib(MakeDib(WithSize(H(1, 1, 32, kDibBitfields), 44), 48)));
  // A valid 1-bit bitmap of 32768 × 4096 (16 MiB) would decode to 512 MiB.
  EXPECT_TRUE(IsValidClipboardBitmap(MakeDib(H(32768, 4096, 1), 40 + 8 + 4096 * 4096)));
  EXPECT_FALSE(DecodeDib(MakeDib(H(32768, 4096, 1), 40 + 8 + 4096 * 4096)));
  // Palette indices past a short table read black instead of past the buffer.
  testing::DibForm shortTable{8, kDibRgb, false, {0xFFFF0000u}, true};
  auto bytes = testing::EncodeForm(shortTable, {0xFFFF0000u, 0xFFFF0000u}, 2, 1);
  bytes[40 + 4 + 1] = 7;  // second pixel: index 7 of a 1-entry table
  auto decoded = DecodeDib(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pixels, (std::vector<uint32_t>{0xFFFF0000u, 0xFF000000u}));
}

TEST(DibEncode, WritesWhatTheWindowsClipboardHandsOut) {
  const std::vector<uint32_t> rows = {0xFF010203u, 0xFF040506u, 0xFF070809u,   // top row
                                      0xFF0A0B0Cu, 0xFF0D0E0Fu, 0xFF101112u};  // bottom row
  auto dib = EncodeDib(reinterpret_cast<const uint8_t*>(rows.data()), 3, 2, 12);
  ASSERT_EQ(dib.size(), 40u + 24u);
  EXPECT_EQ(EncodedDibSize(3, 2), dib.size());
  EXPECT_EQ(ReadLE32(dib.data()), 40u);
  EXPECT_EQ(static_cast<int32_t>(ReadLE32(dib.data() + 8)), 2) << "bottom-up";
  EXPECT_EQ(ReadLE16(dib.data() + 12), 1);
  EXPECT_EQ(ReadLE16(dib.data() + 14), 32);
  EXPECT_EQ(ReadLE32(dib.data() + 16), kDibRgb);
  EXPECT_EQ(ReadLE32(dib.data() + 20), 24u);
  EXPECT_EQ(ReadLE32(dib.data() + 40), 0xFF0A0B0Cu) << "the bottom row comes first";
  auto decoded = DecodeDib(dib);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pixels, rows);

  EXPECT_TRUE(EncodeDib(reinterpret_cast<const uint8_t*>(rows.data()), 0, 2, 12).empty());
}

}  // namespace
}  // namespace morvanta
