// The parts of the stream: output sizes, colour conversion, the idle hash, the
// monitor list and the software encoder.
#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "core/log.h"
#include "host/convert.h"
#include "host/encoder.h"
#include "host/idle_hash.h"
#include "host/monitor_list.h"
#include "support/log_capture.h"

namespace morvanta {
namespace {

// Width is capped at 1920 and height scaled in proportion, then both are rounded down to even; for
// 3440x1440 that gives 1440×1920/3440 ≈ 803.7, which becomes 802, while 1365x767 needs no cap and
// only loses its odd pixel on each side.
TEST(OutputSize, CappedAtFullHdWidthAndEven) {
  const struct {
    FrameSize capture;
    FrameSize output;
  } cases[] = {
      {{2560, 1440}, {1920, 1080}}, {{3840, 2160}, {1920, 1080}}, {{1366, 768}, {1366, 768}},
      {{1365, 767}, {1364, 766}},   {{3440, 1440}, {1920, 802}},  {{1920, 1080}, {1920, 1080}},
      {{1921, 1081}, {1920, 1080}}, {{16, 16}, {16, 16}},
  };
  for (const auto& c : cases) {
    // The capture size goes into the failure message so a failing case can be told apart without a
    // trace.
    EXPECT_EQ(OutputSizeFor(c.capture), c.output) << c.capture.width << "x" << c.capture.height;
  }
}

// Starts inverted (minimum 255, maximum 0), so a missing frame leaves values that match no
// expected colour and the calling test fails.
struct Nv12Stats {
  int minY = 255, maxY = 0, minUV = 255, maxUV = 0;
};

// Fills a whole capture with one BGRA colour, converts it at the size OutputSizeFor picks, and
// reports the value range of the luma plane and of the interleaved chroma plane separately.
Nv12Stats Convert(uint8_t b, uint8_t g, uint8_t r, FrameSize capture) {
  std::vector<uint8_t> bgra(static_cast<size_t>(capture.width) * capture.height * 4);
  for (size_t i = 0; i < bgra.size(); i += 4) {
    bgra[i] = b;
    bgra[i + 1] = g;
    bgra[i + 2] = r;
    bgra[i + 3] = 0;  // the fourth byte is whatever the display left there
  }
  CpuConverter converter;
  const FrameSize out = OutputSizeFor(capture);
  converter.SetOutputSize(out);
  // The row stride is width × 4 because the test buffer is tightly packed BGRA.
  const EncoderInput frame =
      converter.Convert({bgra.data(), capture.width * 4, capture.width, capture.height});
  const uint8_t* nv12 = frame.Nv12();
  Nv12Stats s;
  // No frame means the inverted defaults come back untouched.
  if (!nv12) return s;
  // NV12 holds width × height luma bytes followed by half as many interleaved U,V bytes, which is
  // why the chroma loop stops at luma × 3 / 2.
  const size_t luma = static_cast<size_t>(out.width) * out.height;
  for (size_t i = 0; i < luma; ++i)
    s.minY = std::min<int>(s.minY, nv12[i]), s.maxY = std::max<int>(s.maxY, nv12[i]);
  for (size_t i = luma; i < luma * 3 / 2; ++i)
    s.minUV = std::min<int>(s.minUV, nv12[i]), s.maxUV = std::max<int>(s.maxUV, nv12[i]);
  return s;
}

// Grey inputs check the limited-range ends, 235 for white and 16 for black, and neutral chroma of
// 128; red then checks that a colour moves chroma away from neutral.
TEST(Conversion, LimitedRangeBt601WithAndWithoutScaling) {
  const struct {
    uint8_t b, g, r;
    int y;
  } colours[] = {{255, 255, 255, 235}, {0, 0, 0, 16}, {128, 128, 128, 126}};
  for (const auto& c : colours) {
    SCOPED_TRACE(::testing::Message() << "grey " << int(c.r));
    // 64x48 is already even and under the cap, so this conversion runs without scaling.
    const Nv12Stats s = Convert(c.b, c.g, c.r, {64, 48});
    EXPECT_EQ(s.minY, c.y);
    EXPECT_EQ(s.maxY, c.y);
    EXPECT_EQ(s.minUV, 128);
    EXPECT_EQ(s.maxUV, 128);
    // libyuv's linear filter loses up to two levels at the top when it
    // scales (its weights are 7-bit), never more.
    const Nv12Stats scaled = Convert(c.b, c.g, c.r, {65, 49});
    EXPECT_LE(scaled.maxY, c.y);
    EXPECT_GE(scaled.minY, c.y - 2);
    EXPECT_EQ(scaled.minUV, 128);
    EXPECT_EQ(scaled.maxUV, 128);
  }
  // Red has chroma: V (the second byte of each pair) well above neutral.
  CpuConverter converter;
  converter.SetOutputSize({2, 2});
  const uint8_t red[16] = {0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0};
  // A 2x2 picture has four luma bytes and one U,V pair, so the pair sits at offsets 4 and 5.
  const uint8_t* nv12 = converter.Convert({red, 8, 2, 2}).Nv12();
  ASSERT_NE(nv12, nullptr);
  EXPECT_EQ(nv12[0], 82);
  EXPECT_EQ(nv12[4], 90);        // U
  EXPECT_NEAR(nv12[5], 240, 1);  // V
}

TEST(Conversion, MissingImageGivesNoFrame) {
  CpuConverter converter;
  converter.SetOutputSize({64, 48});
  // A default-constructed input has no pixels; the converter answers with a frame whose NV12
  // pointer is null.
  EXPECT_EQ(converter.Convert({}).Nv12(), nullptr);
}

// The 16x12 image is filled with one value so any sampled change shows up against the base hash.
TEST(IdleHash, SamplesEverySecondPixelAndLeavesOutOwnWindows) {
  const int w = 16, h = 12;
  std::vector<uint8_t> image(w * h * 4, 7);
  const PixelRect own{4, 2, 10, 8};
  const std::vector<PixelRect> excluded{own};
  // Hashing the same input twice must give the same value, otherwise the idle check could never
  // report unchanged content.
  const uint64_t base = IdleHash(image.data(), w * 4, w, h, excluded);
  EXPECT_EQ(base, IdleHash(image.data(), w * 4, w, h, excluded));

  auto with = [&](int x, int y) {
    auto copy = image;
    // Flips the green byte of a single pixel in a fresh copy, so each probe differs from the base
    // image in exactly one pixel.
    copy[(y * w + x) * 4 + 1] ^= 0x55;
    return IdleHash(copy.data(), w * 4, w, h, excluded);
  };
  EXPECT_EQ(with(4, 2), base);  // inside the own window (left and top are inside)
  EXPECT_EQ(with(8, 6), base);
  EXPECT_NE(with(10, 2), base);  // right edge is outside
  EXPECT_NE(with(4, 8), base);   // bottom edge is outside
  EXPECT_NE(with(0, 0), base);
  EXPECT_EQ(with(1, 0), base);  // odd columns and rows are not sampled
  EXPECT_EQ(with(0, 1), base);
  // Without exclusions the change inside the window counts.
  auto copy = image;
  // Pixel (4, 2) sits in an even column and an even row, so it is sampled once no exclusion hides
  // it.
  copy[(2 * w + 4) * 4] ^= 1;
  EXPECT_NE(IdleHash(copy.data(), w * 4, w, h, {}), IdleHash(image.data(), w * 4, w, h, {}));
  // A one-pixel picture: the seed XORed with the pixel, times the prime.
  const uint8_t px[4] = {1, 2, 3, 4};
  // The four bytes are read as one little-endian 32-bit word, which is why the expected word runs
  // from 0x04 down to 0x01.
  EXPECT_EQ(IdleHash(px, 4, 1, 1, {}), (kIdleHashSeed ^ 0x04030201u) * kIdleHashPrime);
}

// Rects are scaled from capture to output size with left and top rounded down and right and bottom
// rounded up, so a window never shrinks out of the exclusion.
TEST(IdleHash, OwnWindowsScaleOutwardToTheOutputSize) {
  const PixelRect rects[] = {{1, 1, 3, 3}, {0, 0, 2560, 1440}, {100, 50, 101, 51}};
  const auto scaled = ScaleRects(rects, 2560, 1440, 1920, 1080);
  // At the factor of 0.75, the rect 1..3 maps to 0.75..2.25, which widens to 0..3.
  EXPECT_EQ(scaled[0], (PixelRect{0, 0, 3, 3}));
  EXPECT_EQ(scaled[1], (PixelRect{0, 0, 1920, 1080}));
  // Here 100,50..101,51 maps to 75,37.5..75.75,38.25, which widens to 75,37..76,39.
  EXPECT_EQ(scaled[2], (PixelRect{75, 37, 76, 39}));
  // A zero capture size gives no scale factor, so no rects come back at all.
  EXPECT_TRUE(ScaleRects(rects, 0, 0, 1920, 1080).empty());
}

std::vector<MonitorInfo> TwoMonitors() {
  return {{"L", {0, 0, 1920, 1080}, true}, {"R", {1920, 0, 3840, 1080}, false}};
}

// The requested index is clamped to 0..count−1: 5 and 2 become 1, −3 becomes 0. The clamped value
// is stored back into the shared atomic, so the next caller sees the index actually in use.
TEST(Monitors, RequestIsClampedAndWrittenBack) {
  const struct {
    int32_t requested;
    int32_t selected;
  } cases[] = {{0, 0}, {1, 1}, {5, 1}, {2, 1}, {-3, 0}};
  for (const auto& c : cases) {
    MonitorRegistry registry;
    std::atomic<int32_t> requested{c.requested};
    // The same clamped index must come back from Select, from the atomic and from the registry,
    // and the stored rect must belong to that monitor.
    EXPECT_EQ(registry.Select(TwoMonitors(), requested), c.selected);
    EXPECT_EQ(requested.load(), c.selected);
    EXPECT_EQ(registry.SelectedIndex(), c.selected);
    EXPECT_EQ(registry.Count(), 2);
    EXPECT_EQ(registry.SelectedRect(), TwoMonitors()[static_cast<size_t>(c.selected)].rect);
  }
  MonitorRegistry empty;
  std::atomic<int32_t> requested{4};
  // With no monitors the index still settles on 0 rather than keeping the stale request.
  EXPECT_EQ(empty.Select({}, requested), 0);
  EXPECT_EQ(requested.load(), 0);
}

TEST(Monitors, ListMessageIsCompactWithSortedKeys) {
  MonitorRegistry registry;
  // Before any Select the registry yields an empty list with cur at 0.
  EXPECT_EQ(MonitorListMessage(registry.Get()), "mons:{\"cur\":0,\"list\":[]}");
  std::atomic<int32_t> requested{1};
  auto monitors = TwoMonitors();
  // A UTF-8 name checks that non-ASCII bytes pass into the message unescaped.
  monitors[1].name = "DP-1 \xc3\xa9";
  registry.Select(monitors, requested);
  // Keys appear in alphabetical order with no spaces; w and h are derived from the rect as
  // right−left and bottom−top.
  EXPECT_EQ(
      MonitorListMessage(registry.Get()),
      "mons:{\"cur\":1,\"list\":[{\"h\":1080,\"i\":0,\"name\":\"L\",\"primary\":true,\"w\":1920,\"x\":0,"
      "\"y\":0},"
      "{\"h\":1080,\"i\":1,\"name\":\"DP-1 \xc3\xa9\",\"primary\":false,\"w\":1920,\"x\":1920,\"y\":0}]}");
}

class NamedEncoder final : public IEnc {
 public:
  std::string Name() const override { return "kept"; }
  bool Encode(const EncoderInput&, int64_t, bool, std::vector<uint8_t>&, int64_t&) override { return false; }
  void SetBitrate(int32_t) override {}
};

TEST(OpenH264, FailedCreationLeavesTheEncoderInPlace) {
  // The slot starts out marked as hardware so that a failed software creation can be seen to leave
  // that flag alone.
  EncoderSlot slot{std::make_unique<NamedEncoder>(), true};
  std::atomic<bool> key{false};
  morvanta::testing::LogCapture log;
  // A zero size, an odd width and a negative height each make encoder creation fail.
  for (const FrameSize bad : {FrameSize{0, 0}, FrameSize{641, 480}, FrameSize{-2, 480}}) {
    EXPECT_FALSE(CreateOpenH264Enc(bad.width, bad.height, 8000000, slot, key));
  }
  EXPECT_EQ(log.Text(),
            "[enc] OpenH264 init failed\n[enc] OpenH264 init failed\n[enc] OpenH264 init failed\n");
  // Each failure logs one line but leaves the encoder, the hardware flag and the key flag exactly
  // as they were.
  EXPECT_EQ(slot.encoder->Name(), "kept");
  EXPECT_TRUE(slot.hardware);
  EXPECT_FALSE(key.load());

  // Only a successful creation swaps in the software encoder, clears the hardware flag and raises
  // the key flag.
  EXPECT_TRUE(CreateOpenH264Enc(640, 480, 8000000, slot, key));
  EXPECT_EQ(slot.encoder->Name(), "OpenH264 (software)");
  EXPECT_FALSE(slot.hardware);
  EXPECT_TRUE(key.load());
}

class NullProvider final : public Nv12Provider {
 public:
  // Always reports that no NV12 picture is available.
  const uint8_t* Nv12() override { return nullptr; }
};

TEST(OpenH264, NoPictureNoOutput) {
  auto enc = CreateOpenH264Encoder(64, 48, 1000000);
  ASSERT_TRUE(enc);
  NullProvider none;
  std::vector<uint8_t> out{1, 2, 3};
  int64_t ts = -1;
  // Without a picture, Encode fails and leaves both the output buffer and the timestamp exactly as
  // they were given.
  EXPECT_FALSE(enc->Encode({nullptr, &none}, 5000, true, out, ts));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(ts, -1);
}

// A screen-like picture: flat areas, a gradient, and "text" (sharp random
// glyph blocks).
std::vector<uint8_t> ScreenLike(int w, int h, int shift) {
  std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
  std::mt19937 rng(42);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &bgra[(static_cast<size_t>(y) * w + x) * 4];
      if (y < h / 3) {
        p[0] = 240, p[1] = 240, p[2] = 240;
      } else if (y < 2 * h / 3) {
        p[0] = static_cast<uint8_t>(x * 255 / w), p[1] = static_cast<uint8_t>(y * 255 / h), p[2] = 90;
      } else {
        // The shift moves the text pattern sideways, so frames built with different shifts differ
        // only in the lower band.
        const bool ink = ((x + shift) / 3 + y / 4) % 5 == 0 || ((x + shift) * 7 + y * 13) % 11 == 0;
        p[0] = p[1] = p[2] = ink ? 20 : 250;
      }
      p[3] = 255;
    }
  }
  (void)rng;
  return bgra;
}

// The first argument is tightly packed NV12 luma with stride w; the decoded plane uses its own
// stride. Identical planes return 99 in place of an infinite value, and an MSE of 1 gives
// 10·log10(65025) ≈ 48.1 dB.
double LumaPsnr(const uint8_t* a, const uint8_t* const planes[3], int stride, int w, int h) {
  double se = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double d = double(a[y * w + x]) - double(planes[0][y * stride + x]);
      se += d * d;
    }
  const double mse = se / (double(w) * h);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(OpenH264, RoundTripThroughTheDecoderKeepsThePicture) {
  const int w = 640, h = 360;
  auto enc = CreateOpenH264Encoder(w, h, 8000000);
  ASSERT_TRUE(enc);
  // The library's own decoder checks that the encoded stream decodes back to a picture close to
  // the one that went in.
  ISVCDecoder* decoder = nullptr;
  ASSERT_EQ(WelsCreateDecoder(&decoder), 0);
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  ASSERT_EQ(decoder->Initialize(&param), 0);

  CpuConverter converter;
  converter.SetOutputSize({w, h});
  int decoded = 0;
  for (int i = 0; i < 5; ++i) {
    const auto bgra = ScreenLike(w, h, i * 3);
    const EncoderInput frame = converter.Convert({bgra.data(), w * 4, w, h});
    std::vector<uint8_t> au;
    int64_t ts = 0;
    // Only frame 0 asks for a key frame; the timestamp given must come back unchanged in ts.
    ASSERT_TRUE(enc->Encode(frame, 1000000 + i * 16666, i == 0, au, ts)) << i;
    EXPECT_EQ(ts, 1000000 + i * 16666);
    // The bytes 00 00 00 01 are the four-byte start code, and a NAL type of 7 is an SPS.
    if (i == 0) {
      // An IDR access unit starts with SPS and PPS (Annex B start codes).
      ASSERT_GT(au.size(), 5u);
      EXPECT_EQ(au[0], 0);
      EXPECT_EQ(au[1], 0);
      EXPECT_EQ(au[2], 0);
      EXPECT_EQ(au[3], 1);
      EXPECT_EQ(au[4] & 0x1f, 7);
    }
    uint8_t* planes[3] = {};
    SBufferInfo info{};
    // DecodeFrameNoDelay must give a picture for every access unit; an iBufferStatus of 1 means a
    // frame is ready.
    ASSERT_EQ(decoder->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info), 0) << i;
    ASSERT_EQ(info.iBufferStatus, 1) << i;
    ASSERT_EQ(info.UsrData.sSystemBuffer.iWidth, w);
    ASSERT_EQ(info.UsrData.sSystemBuffer.iHeight, h);
    const uint8_t* const constPlanes[3] = {planes[0], planes[1], planes[2]};
    // PSNR is measured against the converter's own NV12 output, so only coding loss counts, not
    // colour conversion.
    const double psnr = LumaPsnr(frame.Nv12(), constPlanes, info.UsrData.sSystemBuffer.iStride[0], w, h);
    EXPECT_GT(psnr, 38.0) << "frame " << i;
    ++decoded;
  }
  EXPECT_EQ(decoded, 5);
  decoder->Uninitialize();
  WelsDestroyDecoder(decoder);
}

// NAL unit types of an Annex B access unit, and the SPS's profile byte and
// constraint flags where there is one.
struct AccessUnitShape {
  std::vector<int> types;
  int profile = -1;
  int constraints = -1;
};
// Finds three-byte start codes, which also catches four-byte ones through their last three bytes,
// and records the low five bits of the header byte that follows. For an SPS, the next two bytes
// are the profile and the constraint flags.
AccessUnitShape ShapeOf(const std::vector<uint8_t>& au) {
  AccessUnitShape shape;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) continue;
    const int type = au[i + 3] & 0x1f;
    shape.types.push_back(type);
    if (type == 7 && i + 5 < au.size()) {
      shape.profile = au[i + 4];
      shape.constraints = au[i + 5];
    }
    // Jumps past the start code; the loop's increment then steps past the header byte.
    i += 3;
  }
  return shape;
}

// The encoder's tuning is a performance choice: whatever row the measurements
// pick, a viewer must get constrained baseline in Annex B, one decodable
// access unit per frame, and an IDR only when one was asked for.
TEST(OpenH264, EveryTuningKeepsTheStreamAViewerExpects) {
  // Builds default settings with just one field changed, so each case differs from the defaults in
  // only the setting it names.
  auto with = [](auto change) {
    OpenH264Settings s;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    OpenH264Settings settings;
  };
  const Case cases[] = {
      {"the chosen settings", ChosenOpenH264Settings()},
      {"4 slices, 4 threads", with([](OpenH264Settings& s) { s.slices = 4, s.threads = 4; })},
      {"camera usage", with([](OpenH264Settings& s) { s.screenContent = false; })},
      {"long-term reference", with([](OpenH264Settings& s) { s.longTermReference = Tristate::On; })},
      {"no frame skipping, no scene change detection", with([](OpenH264Settings& s) {
         s.frameSkip = false;
         s.sceneChange = Tristate::Off;
       })},
  };
  const int w = 320, h = 192;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = CreateOpenH264EncoderWith(w, h, 2000000, c.settings);
    ASSERT_TRUE(enc);
    ISVCDecoder* decoder = nullptr;
    ASSERT_EQ(WelsCreateDecoder(&decoder), 0);
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    ASSERT_EQ(decoder->Initialize(&param), 0);
    CpuConverter converter;
    converter.SetOutputSize({w, h});
    for (int i = 0; i < 40; ++i) {
      // A scene cut at 25 must not bring an IDR of its own.
      const auto bgra = ScreenLike(w, h, i < 25 ? i * 2 : 500 + i);
      const EncoderInput frame = converter.Convert({bgra.data(), w * 4, w, h});
      // Key frames are forced only at 0 and 30; an IDR at any other frame, such as the content
      // jump at 25, fails the test.
      const bool forced = i == 0 || i == 30;
      std::vector<uint8_t> au;
      int64_t ts = 0;
      // A rejected frame is treated as skipped, since frame skipping is enabled in some settings.
      if (!enc->Encode(frame, i * 16666, forced, au, ts)) continue;  // a skipped frame
      ASSERT_GE(au.size(), 4u);
      // Either a three- or a four-byte start code is accepted at the head of the access unit.
      EXPECT_TRUE(au[0] == 0 && au[1] == 0 && (au[2] == 1 || (au[2] == 0 && au[3] == 1))) << i;
      const AccessUnitShape shape = ShapeOf(au);
      // NAL type 5 is an IDR slice.
      const bool idr = std::find(shape.types.begin(), shape.types.end(), 5) != shape.types.end();
      EXPECT_EQ(idr, forced) << i;
      if (idr) {
        EXPECT_EQ(shape.profile, 66) << i;
        // Baseline is profile 66; the 0x40 bit of the constraint byte is the flag that makes it
        // constrained baseline.
        EXPECT_NE(shape.constraints & 0x40, 0) << "constrained baseline, frame " << i;
      }
      uint8_t* planes[3] = {};
      SBufferInfo info{};
      ASSERT_EQ(decoder->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info), 0) << i;
      EXPECT_EQ(info.iBufferStatus, 1) << "one picture per access unit, frame " << i;
    }
    decoder->Uninitialize();
    WelsDestroyDecoder(decoder);
  }
}

// A band of changed rows gives the same frame as converting everything,
// provided the converter holds the picture the change was made to.
TEST(CpuConverter, ChangedRowsGiveTheWholeConversionsFrame) {
  const int w = 32, h = 24;
  struct Case {
    const char* name;
    int32_t top, bottom;  // the rows changed (and reported)
  };
  const Case cases[] = {
      {"even rows", 4, 8},      {"odd edges share chroma rows", 5, 8}, {"one row", 11, 12},
      {"the last row", 23, 24}, {"the whole picture", 0, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
    // A byte pattern that varies from pixel to pixel makes any byte left stale show up in the
    // comparison.
    for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<uint8_t>(i * 7);
    CpuConverter converter;
    converter.SetOutputSize({w, h});
    // The first conversion gives the converter the picture that the band update below is applied
    // to.
    converter.Convert({bgra.data(), w * 4, w, h});
    for (int y = c.top; y < c.bottom; ++y)
      for (int x = 0; x < w * 4; ++x) bgra[static_cast<size_t>(y) * w * 4 + x] ^= 0x5a;
    // The rect names only columns 3 to 9, yet whole rows changed; matching the full conversion
    // shows the rows are redone across their full width. With odd edges such as top 5, the chroma
    // row shared with row 4 must be redone too.
    const EncoderInput band = converter.Convert({bgra.data(), w * 4, w, h}, PixelRect{3, c.top, 9, c.bottom});
    std::vector<uint8_t> whole(static_cast<size_t>(w) * h * 3 / 2);
    // The reference is the whole picture converted from scratch at the same size.
    BgraToNv12(bgra.data(), w * 4, w, h, whole.data());
    ASSERT_NE(band.Nv12(), nullptr);
    EXPECT_EQ(std::vector<uint8_t>(band.Nv12(), band.Nv12() + whole.size()), whole);
  }
  // Without a picture to update, or at another size, everything is converted.
  std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4, 0x80);
  CpuConverter fresh;
  fresh.SetOutputSize({w, h});
  // A fresh converter has no earlier picture, so a band request still has to yield a full frame.
  EXPECT_NE(fresh.Convert({bgra.data(), w * 4, w, h}, PixelRect{0, 2, w, 4}).Nv12(), nullptr);
  CpuConverter scaling;
  scaling.SetOutputSize({w / 2, h / 2});
  scaling.Convert({bgra.data(), w * 4, w, h});
  // When the output size differs from the capture size, the band request also goes through a full
  // conversion.
  EXPECT_NE(scaling.Convert({bgra.data(), w * 4, w, h}, PixelRect{0, 2, w, 4}).Nv12(), nullptr);
}

}  // namespace
}  // namespace morvanta
