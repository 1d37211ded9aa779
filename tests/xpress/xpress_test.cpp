// The codec against the Windows-made vectors, its own round trips, and
// libwim's independent XPRESS implementation.
#include <gtest/gtest.h>
#include <wimlib.h>

#include <cstdio>
#include <memory>

#include "test_inputs.h"
#include "xpress/xpress.h"

namespace morvanta::xpress {
namespace {

using test::NamedInput;
using test::ReadFile;
using test::VectorDir;

struct Vector {
  std::string name;
  std::vector<uint8_t> compressed;
  std::vector<uint8_t> plain;
};

std::vector<Vector> LoadVectors() {
  std::vector<Vector> out;
  const auto dir = VectorDir();
  std::error_code ec;
  if (!std::filesystem::is_directory(dir / "compressed", ec)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "compressed")) {
    if (entry.path().extension() != ".lzhuff") continue;
    const std::string stem = entry.path().stem().string();
    out.push_back({stem, ReadFile(entry.path()), ReadFile(dir / "decompressed" / (stem + ".decomp"))});
  }
  std::sort(out.begin(), out.end(), [](const Vector& a, const Vector& b) { return a.name < b.name; });
  return out;
}

std::vector<uint8_t> RoundTrip(std::span<const uint8_t> data, bool* ok) {
  const auto packed = Compress(data);
  std::vector<uint8_t> back;
  *ok = Decompress(packed, data.size(), back);
  return back;
}

// The vectors come from outside the repository: without that folder the
// tests skip; with it, missing or empty vectors are a failure.
class XpressVectors : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(MORVANTA_TESTDATA_DIR)) GTEST_SKIP() << MORVANTA_TESTDATA_DIR << " is absent";
    vectors_ = LoadVectors();
    ASSERT_FALSE(vectors_.empty()) << "no vectors in " << VectorDir();
  }
  std::vector<Vector> vectors_;
};

TEST_F(XpressVectors, WindowsOutputDecompressesExactly) {
  const auto& vectors = vectors_;
  for (const auto& v : vectors) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(Decompress(v.compressed, v.plain.size(), out)) << v.name;
    EXPECT_TRUE(out == v.plain) << v.name;
  }
}

TEST_F(XpressVectors, WindowsOutputFailsWhenAskedForMore) {
  // One byte more than was compressed: the stream runs out, or its
  // end-of-data symbol, read as the 3-byte match it also encodes, overruns
  // the output. Either way it must be refused, not padded. (Asked for three
  // more, that match fits: the format cannot tell the two apart.)
  const auto& vectors = vectors_;
  for (const auto& v : vectors) {
    std::vector<uint8_t> out;
    EXPECT_FALSE(Decompress(v.compressed, v.plain.size() + 1, out)) << v.name;
  }
}

TEST_F(XpressVectors, OurOutputRoundTripsAndIsNoLargerThanWindows) {
  const auto& vectors = vectors_;
  size_t ours = 0;
  size_t windows = 0;
  size_t plain = 0;
  for (const auto& v : vectors) {
    const auto packed = Compress(v.plain);
    std::vector<uint8_t> back;
    ASSERT_TRUE(Decompress(packed, v.plain.size(), back)) << v.name;
    ASSERT_TRUE(back == v.plain) << v.name;
    ours += packed.size();
    windows += v.compressed.size();
    plain += v.plain.size();
  }
  std::printf("[xpress] %zu vectors, %zu bytes: ours %zu bytes, Windows %zu bytes (%.2f%%)\n", vectors.size(), plain,
              ours, windows, 100.0 * static_cast<double>(ours) / static_cast<double>(windows));
  EXPECT_LE(ours * 100, windows * 105);
}

TEST(XpressRoundTrip, GeneratedInputs) {
  for (const NamedInput& in : test::GeneratedInputs()) {
    bool ok = false;
    const auto back = RoundTrip(in.data, &ok);
    ASSERT_TRUE(ok) << in.name;
    EXPECT_TRUE(back == in.data) << in.name;
  }
}

TEST(XpressRoundTrip, CompressesRedundantInputWell) {
  // A long zero run costs a table and a handful of bytes per block, not
  // a byte per run of 65538.
  const std::vector<uint8_t> zeros(1 << 20, 0);
  EXPECT_LT(Compress(zeros).size(), 16u * (256 + 64));
  // Incompressible input grows by little more than the tables.
  const auto noise = test::RandomBytes(1 << 20, 9);
  EXPECT_LT(Compress(noise).size(), noise.size() + 16 * 256 + 1024);
}

TEST(XpressFormat, DocumentedAlphabetExample) {
  // The literal-only example of [MS-XCA]: "abcdefghijklmnopqrstuvwxyz" with
  // 5-bit codes for a..v, 4-bit codes for w..z and the end-of-data symbol.
  std::vector<uint8_t> c(256, 0);
  c[48] = 0x50;
  for (int i = 49; i <= 58; ++i) c[i] = 0x55;
  c[59] = 0x45;
  c[60] = 0x44;
  c[61] = 0x04;
  c[128] = 0x04;
  const uint8_t stream[] = {0xd8, 0x52, 0x3e, 0xd7, 0x94, 0x11, 0x5b, 0xe9, 0x19, 0x5f,
                            0xf9, 0xd6, 0x7c, 0xdf, 0x8d, 0x04, 0x00, 0x00, 0x00, 0x00};
  c.insert(c.end(), std::begin(stream), std::end(stream));
  std::vector<uint8_t> out;
  ASSERT_TRUE(Decompress(c, 26, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "abcdefghijklmnopqrstuvwxyz");
}

// libwim's XPRESS is the same single-block format, limited to 64 KiB.
struct WimCompressor {
  wimlib_compressor* c = nullptr;
  ~WimCompressor() { wimlib_free_compressor(c); }
};
struct WimDecompressor {
  wimlib_decompressor* d = nullptr;
  ~WimDecompressor() { wimlib_free_decompressor(d); }
};

std::vector<NamedInput> SmallInputs() {
  std::vector<NamedInput> small;
  // The larger generated inputs contribute their first 64 KiB, so that there
  // are enough compressible inputs without the outside test vectors.
  for (auto& in : test::GeneratedInputs()) {
    if (in.data.empty()) continue;
    if (in.data.size() > 65536) {
      in.data.resize(65536);
      in.name += " (first 64 KiB)";
    }
    small.push_back(std::move(in));
  }
  for (const auto& v : LoadVectors())
    if (!v.plain.empty() && v.plain.size() <= 65536) small.push_back({v.name, v.plain});
  small.push_back({"word soup 65536", test::WordSoup(65536, 11)});
  small.push_back({"random 65536", test::RandomBytes(65536, 12)});
  small.push_back({"period 3 40000", test::Repeat("xyz", 40000)});
  return small;
}

TEST(XpressLibwim, LibwimDecompressesOurOutput) {
  WimDecompressor wd;
  ASSERT_EQ(wimlib_create_decompressor(WIMLIB_COMPRESSION_TYPE_XPRESS, 65536, &wd.d), 0);
  for (const auto& in : SmallInputs()) {
    const auto packed = Compress(in.data);
    std::vector<uint8_t> out(in.data.size());
    ASSERT_EQ(wimlib_decompress(packed.data(), packed.size(), out.data(), out.size(), wd.d), 0) << in.name;
    EXPECT_TRUE(out == in.data) << in.name;
  }
}

TEST(XpressLibwim, WeDecompressLibwimOutput) {
  WimCompressor wc;
  ASSERT_EQ(wimlib_create_compressor(WIMLIB_COMPRESSION_TYPE_XPRESS, 65536, 0, &wc.c), 0);
  size_t checked = 0;
  for (const auto& in : SmallInputs()) {
    std::vector<uint8_t> packed(in.data.size() * 2 + 1024);
    const size_t n = wimlib_compress(in.data.data(), in.data.size(), packed.data(), packed.size(), wc.c);
    if (n == 0) continue;  // libwim declined: nothing to check
    packed.resize(n);
    std::vector<uint8_t> out;
    ASSERT_TRUE(Decompress(packed, in.data.size(), out)) << in.name;
    EXPECT_TRUE(out == in.data) << in.name;
    ++checked;
  }
  EXPECT_GT(checked, 10u);
}

}  // namespace
}  // namespace morvanta::xpress
