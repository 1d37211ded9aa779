// The still format: delta rows, their compression and the refusal rules.
#include <gtest/gtest.h>

#include <random>

#include "codec/still.h"
#include "xpress/xpress.h"

namespace morvanta {
namespace {

// Field order matches the byte order of a BGRA buffer: blue, green, red, then the fourth byte.
struct Pixel {
  uint8_t b, g, r, x;
};

std::vector<uint8_t> Bgra(std::initializer_list<Pixel> pixels) {
  std::vector<uint8_t> v;
  for (const Pixel& p : pixels) v.insert(v.end(), {p.b, p.g, p.r, p.x});
  return v;
}

// The raw still that a packed still carries.
std::vector<uint8_t> RawOf(const PackedStill& s) {
  std::vector<uint8_t> raw;
  // A failed decompression is reported, but the test goes on and compares whatever raw holds.
  EXPECT_TRUE(xpress::Decompress(s.compressed, s.rawSize, raw));
  return raw;
}

// Raw rows keep three bytes per pixel, leaving out the fourth, and store each channel minus the
// left neighbour's, modulo 256, while the first pixel of a row is stored as it is; for example, 15
// − 10 = 5, and 200 − 201 wraps to 255.
TEST(Still, DeltaRowsAndTheirInverse) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bgra;
    int width, height;
    std::vector<uint8_t> raw;
  };
  const Case cases[] = {
      {"two pixels", Bgra({{10, 20, 30, 0}, {15, 25, 35, 0}}), 2, 1, {10, 20, 30, 5, 5, 5}},
      {"darker than the left neighbour wraps", Bgra({{201, 0, 0, 9}, {200, 0, 0, 9}}), 2, 1, {201, 0, 0, 255, 0, 0}},
      {"every row starts from zero", Bgra({{1, 2, 3, 0}, {4, 6, 8, 0}, {1, 2, 3, 0}, {4, 6, 8, 0}}), 2, 2,
       {1, 2, 3, 3, 4, 5, 1, 2, 3, 3, 4, 5}},
      {"one column", Bgra({{7, 8, 9, 0}, {7, 8, 9, 0}}), 1, 2, {7, 8, 9, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    const PackedStill s = PackStill(c.bgra, c.width, c.height);
    ASSERT_FALSE(s.compressed.empty()) << c.name;
    // rawSize is three bytes per pixel, for example 2 × 1 × 3 = 6.
    EXPECT_EQ(s.rawSize, c.raw.size()) << c.name;
    EXPECT_EQ(RawOf(s), c.raw) << c.name;

    std::vector<uint8_t> back;
    ASSERT_TRUE(UnpackStill(s.compressed, s.rawSize, c.width, c.height, back)) << c.name;
    auto expected = c.bgra;
    // The fourth byte is not sent, so it comes back as 255.
    for (size_t i = 3; i < expected.size(); i += 4) expected[i] = 255;  // fourth byte is not sent
    EXPECT_EQ(back, expected) << c.name;
  }
}

TEST(Still, UnpackRefusals) {
  const int w = 3, h = 2;
  std::vector<uint8_t> pic(w * h * 4, 0x40);
  const PackedStill good = PackStill(pic, w, h);
  // A 4 × 4 still unpacks to 48 raw bytes, not the 18 a 3 × 2 one needs.
  const auto other = PackStill(std::vector<uint8_t>(4 * 4 * 4, 1), 4, 4);
  struct Case {
    const char* name;
    std::vector<uint8_t> compressed;
    uint32_t rawSize;
    int width, height;
    bool ok;
  };
  // Any dimension above 8192, a rawSize other than width × height × 3, or data that does not
  // decompress to exactly that size is refused.
  const Case cases[] = {
      {"valid", good.compressed, good.rawSize, w, h, true},
      {"width 0", good.compressed, 0, 0, h, false},
      {"height 0", good.compressed, 0, w, 0, false},
      {"negative width", good.compressed, good.rawSize, -w, -h, false},
      {"width 8193", good.compressed, 8193u * 3, 8193, 1, false},
      {"height 8193", good.compressed, 8193u * 3, 1, 8193, false},
      {"raw size of 4 bytes per pixel", good.compressed, w * h * 4, w, h, false},
      {"raw size one short", good.compressed, w * h * 3 - 1, w, h, false},
      {"data of another size", other.compressed, w * h * 3, w, h, false},
      {"no data", {}, good.rawSize, w, h, false},
      {"truncated data", std::vector<uint8_t>(good.compressed.begin(), good.compressed.begin() + 200), good.rawSize,
       w, h, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    EXPECT_EQ(UnpackStill(c.compressed, c.rawSize, c.width, c.height, out), c.ok) << c.name;
  }
}

TEST(Still, PackRefusals) {
  std::vector<uint8_t> pic(8193 * 4, 0);
  // Refusal shows as empty compressed data.
  EXPECT_TRUE(PackStill(pic, 0, 1).compressed.empty());
  EXPECT_TRUE(PackStill(pic, 8193, 1).compressed.empty());
  EXPECT_TRUE(PackStill(pic, 1, 8193).compressed.empty());
  // One byte short of 2 × 2 × 4 = 16.
  EXPECT_TRUE(PackStill(std::span(pic).first(2 * 2 * 4 - 1), 2, 2).compressed.empty());
  // 8192 is the widest accepted.
  EXPECT_FALSE(PackStill(pic, 8192, 1).compressed.empty());
}

TEST(Still, DesktopLikePictureRoundTrips) {
  // Flat background, a noisy photo-like patch and a band of text-like
  // strokes, big enough to span many blocks.
  const int w = 640, h = 360;
  std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 4);
  // A fixed seed keeps the noise, and so the compressed size, the same on every run.
  std::mt19937 rng(5);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &pic[(static_cast<size_t>(y) * w + x) * 4];
      // The noise sets the fourth byte too, and the line before the comparison replaces it with
      // 255.
      if (x > 400 && y > 200) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(rng());
      } else if (y % 16 < 9 && ((x * 7 + y * 3) % 11 < 3)) {
        p[0] = p[1] = p[2] = 20;
        p[3] = 0;
      } else {
        p[0] = 180, p[1] = 120, p[2] = 40, p[3] = 0;
      }
    }
  const PackedStill s = PackStill(pic, w, h);
  ASSERT_FALSE(s.compressed.empty());
  // The raw size is 640 × 360 × 3 = 691,200 bytes, so the compressed data must stay under 230,400
  // bytes.
  EXPECT_LT(s.compressed.size(), s.rawSize / 3);
  std::vector<uint8_t> back;
  ASSERT_TRUE(UnpackStill(s.compressed, s.rawSize, w, h, back));
  for (size_t i = 3; i < pic.size(); i += 4) pic[i] = 255;
  // EXPECT_TRUE on == avoids gtest printing two 921,600-byte vectors on failure.
  EXPECT_TRUE(back == pic);
}

}  // namespace
}  // namespace morvanta
