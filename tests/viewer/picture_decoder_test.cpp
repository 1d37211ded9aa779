/*
 * Drives PictureDecoder with a scripted VideoDecoder: each Decode call pops one Step, so a test
 * chooses exactly which error, missing output or flat-luma picture comes next. The fixture wires
 * controllable wall and steady clocks, a recording control channel and a repaint counter into the
 * decoder. The tests then read what is shown in picture.frame, the still flag, the counters and
 * Health(). They also check when key frame requests and "decfail" fallback requests are sent,
 * including the 20-result threshold and the six-second spacing.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/still.h"
#include "support/fake_control_output.h"
#include "support/log_capture.h"
#include "viewer/decode_queue.h"
#include "viewer/picture_decoder.h"

namespace morvanta {
namespace {

// A decoder that plays a script: an error, no picture, or a picture whose
// luma is `luma` everywhere (chroma neutral).
struct Step {
  // The default Step is a 64 × 32 mid-grey picture. ScriptedDecoder also returns it once the
  // script is empty.
  DecodeStatus status = DecodeStatus::Picture;
  int luma = 128;
  int width = 64;
  int height = 32;
};

class ScriptedDecoder final : public VideoDecoder {
 public:
  // The script is not owned. Its deque must outlive the decoder that pops from it.
  explicit ScriptedDecoder(std::deque<Step>* script) : script_(script) {}
  DecodeStatus Decode(std::span<const uint8_t>, DecodedPicture& picture) override {
    Step step = script_->empty() ? Step{} : script_->front();
    if (!script_->empty()) script_->pop_front();
    // An error or no-picture result leaves picture untouched.
    if (step.status != DecodeStatus::Picture) return step.status;
    // Width 64 gives a luma stride of 80 and a chroma stride of 40 over 16 rows. Chroma 128 is
    // neutral.
    const int stride = step.width + 16;  // wider than the picture, as decoders do
    y_.assign(static_cast<size_t>(stride) * step.height, static_cast<uint8_t>(step.luma));
    u_.assign(static_cast<size_t>(stride / 2) * (step.height / 2), 128);
    v_ = u_;
    // picture points into y_, u_ and v_, so it stays valid only until the next Decode refills
    // them.
    picture = {y_.data(), u_.data(), v_.data(), stride, stride / 2, step.width, step.height};
    return DecodeStatus::Picture;
  }
  // Lets a test put one bright sample point into the next picture.
  std::vector<uint8_t> y_, u_, v_;

 private:
  std::deque<Step>* script_;
};

// The decoder's ways out: the viewer's control writer on a recording channel
// and a repaint counter.
struct Events {
  FakeControlOutput out;
  ViewerControlWriter control{out};
  int repaints = 0;
  std::function<void()> Repaint() {
    return [this] { ++repaints; };
  }
  int KeyRequests() const { return out.Count("key"); }
  // "decfail" messages are the requests asking the host to fall back.
  int Decfails() const { return out.Count("decfail"); }
};

class PictureDecoderTest : public ::testing::Test {
 protected:
  PictureDecoderTest() {
    PictureDecoder::Clocks clocks;
    // Both clocks read the fixture's fields through this, so a test moves time by assigning
    // wallNow or steadyNow.
    clocks.wallMicros = [this] { return wallNow; };
    clocks.steadyMicros = [this] { return steadyNow; };
    decoder = std::make_unique<PictureDecoder>(picture, std::make_unique<ScriptedDecoder>(&script), events.control,
                                               events.Repaint(), clocks);
  }

  void Frame(VideoKind kind, int64_t timestamp = 0, size_t bytes = 100) {
    VideoUnit item;
    item.kind = kind;
    item.timestamp = timestamp;
    // The scripted decoder ignores the content, so only the byte count matters here, through
    // counters.bytes.
    item.payload.assign(bytes, 1);
    decoder->Process(std::move(item));
  }

  // A still of a 4 × 2 picture of one colour.
  void Still(uint8_t blue, uint32_t rawSizeDelta = 0) {
    // 4 × 2 pixels × 4 bytes; only the blue byte of each pixel is set.
    std::vector<uint8_t> bgra(4 * 2 * 4);
    for (size_t i = 0; i < bgra.size(); i += 4) bgra[i] = blue;
    PackedStill packed = PackStill(bgra, 4, 2);
    VideoUnit item;
    item.kind = VideoKind::Still;
    item.width = 4;
    item.height = 2;
    // A nonzero rawSizeDelta makes the declared uncompressed size disagree with the packed data.
    item.uncompressedSize = packed.rawSize + rawSizeDelta;
    item.payload = std::move(packed.compressed);
    decoder->Process(std::move(item));
  }

  int ShownWidth() {
    // The read takes the frame's mutex.
    std::lock_guard lock(picture.frame.mutex);
    return picture.frame.width;
  }
  uint8_t ShownFirstBlue() {
    std::lock_guard lock(picture.frame.mutex);
    return picture.frame.bgra.empty() ? 0 : picture.frame.bgra[0];
  }

  // Both clocks count microseconds. Tests subtract from wallNow to give a frame a known age.
  int64_t wallNow = 1'800'000'000'000'000;
  int64_t steadyNow = 5'000'000;
  std::deque<Step> script;
  ViewerPicture picture;
  Events events;
  // Declared last, so it is destroyed first, before the script, picture and events it refers to.
  std::unique_ptr<PictureDecoder> decoder;
};

TEST_F(PictureDecoderTest, KindsAndTheStillFlag) {
  script = {{DecodeStatus::Picture, 200, 64, 32}};
  // Stamped 7000 µs in the past, this frame contributes the one latency sample counted below.
  Frame(VideoKind::Frame, wallNow - 7000);
  EXPECT_EQ(64, ShownWidth());
  EXPECT_FALSE(picture.stillShown);

  morvanta::testing::LogCapture capture;
  Still(77);
  const std::string log = capture.Take();
  EXPECT_NE(std::string::npos, log.find("[viewer] lossless still 4x2 0 KB, 0 ms\n")) << log;
  EXPECT_TRUE(picture.stillShown);
  EXPECT_EQ(4, ShownWidth());
  EXPECT_EQ(77, ShownFirstBlue());

  // Type 4 frames are decoded and counted but the still stays.
  const uint64_t sequence = picture.frame.sequence;
  script = {{DecodeStatus::Picture, 200, 64, 32}, {DecodeStatus::Picture, 200, 64, 32}};
  Frame(VideoKind::HiddenFrame);
  Frame(VideoKind::HiddenFrame);
  EXPECT_EQ(4, ShownWidth());
  EXPECT_EQ(sequence, picture.frame.sequence);
  EXPECT_TRUE(picture.stillShown);
  // One frame plus two hidden frames; the still is not among the decoded frames.
  EXPECT_EQ(3, picture.counters.frames.load());
  EXPECT_EQ(1, picture.counters.latencyCount.load()) << "withheld frames carry no latency";

  // A type 0 frame replaces the still.
  script = {{DecodeStatus::Picture, 200, 64, 32}};
  Frame(VideoKind::Frame);
  EXPECT_EQ(64, ShownWidth());
  EXPECT_FALSE(picture.stillShown);

  // Without a still, type 4 frames are shown.
  script = {{DecodeStatus::Picture, 200, 48, 32}};
  Frame(VideoKind::HiddenFrame);
  EXPECT_EQ(48, ShownWidth());
  // Five decoded frames out of six units; the still is again not counted.
  EXPECT_EQ(5, picture.counters.totalFrames.load());
}

TEST_F(PictureDecoderTest, OverflowClearsTheStillSoTheNextHiddenFrameShows) {
  Still(10);
  ASSERT_TRUE(picture.stillShown);
  DecodeQueue queue;
  for (int i = 0; i < 121; ++i) queue.Push(VideoUnit{}, [] {});
  // The push after 121 filled entries over-fills the queue. The callback given with it is what
  // clears stillShown, so the next hidden frame is shown.
  EXPECT_TRUE(queue.Push(VideoUnit{}, [&] { picture.stillShown = false; }));
  script = {{DecodeStatus::Picture, 200, 64, 32}};
  Frame(VideoKind::HiddenFrame);
  EXPECT_EQ(64, ShownWidth());
}

TEST_F(PictureDecoderTest, BadStillsAreIgnoredWithTheirLine) {
  script = {{DecodeStatus::Picture, 200, 64, 32}};
  Frame(VideoKind::Frame);
  const int repaintsBefore = events.repaints;
  // With paintPending cleared, any stored picture would have asked for a repaint, so the unchanged
  // count below shows both stills were dropped.
  picture.paintPending = false;
  morvanta::testing::LogCapture capture;
  Still(5, 1);  // raw size not width × height × 3
  VideoUnit zeroWidth;
  // A still with zero width and a 3-byte payload is the second bad one.
  zeroWidth.kind = VideoKind::Still;
  zeroWidth.height = 2;
  zeroWidth.payload = {1, 2, 3};
  decoder->Process(std::move(zeroWidth));
  const std::string log = capture.Take();
  EXPECT_EQ("[viewer] bad still ignored\n[viewer] bad still ignored\n", log);
  EXPECT_EQ(64, ShownWidth());
  EXPECT_FALSE(picture.stillShown);
  EXPECT_EQ(repaintsBefore, events.repaints);
}

TEST_F(PictureDecoderTest, RepaintsAreCoalescedUntilThePaintStarts) {
  script.assign(3, {DecodeStatus::Picture, 200, 64, 32});
  Frame(VideoKind::Frame);
  Frame(VideoKind::Frame);
  // The second frame arrives while the first paint is still pending, so it triggers no repaint.
  EXPECT_EQ(1, events.repaints);
  picture.paintPending = false;  // the paint began
  Frame(VideoKind::Frame);
  EXPECT_EQ(2, events.repaints);
}

TEST_F(PictureDecoderTest, CountersAndPictureBuffersAreReused) {
  script.assign(2, {DecodeStatus::Picture, 200, 64, 32});
  // The request is outstanding until a picture arrives.
  ASSERT_TRUE(events.control.RequestKeyFrame());
  Frame(VideoKind::Frame, wallNow - 10000, 1000);
  EXPECT_FALSE(events.control.KeyFrameOutstanding()) << "the first picture answers the request";
  ASSERT_TRUE(events.control.RequestKeyFrame());
  PaintFrame paint;
  ASSERT_TRUE(TakeNewestPicture(picture.frame, paint));
  EXPECT_FALSE(TakeNewestPicture(picture.frame, paint)) << "no newer picture";
  Frame(VideoKind::Frame, wallNow - 20000, 500);
  const uint8_t* before = paint.bgra.data();
  ASSERT_TRUE(TakeNewestPicture(picture.frame, paint));
  // The newly taken picture arrives in a different buffer than the one paint held before.
  EXPECT_NE(before, paint.bgra.data());
  EXPECT_EQ(64u * 32 * 4, paint.bgra.size());
  EXPECT_EQ(wallNow - 20000, paint.timestamp);
  EXPECT_EQ(2, picture.counters.frames.load());
  // Bytes are 1000 + 500. Latencies are 10,000 + 20,000 µs, one sample per frame.
  EXPECT_EQ(1500, picture.counters.bytes.load());
  EXPECT_EQ(30000, picture.counters.latencySum.load());
  EXPECT_EQ(2, picture.counters.latencyCount.load());
  EXPECT_FALSE(events.control.KeyFrameOutstanding()) << "the second picture answers the request";
}

TEST_F(PictureDecoderTest, BlacknessIsTheLargestSampledLuma) {
  struct Case {
    const char* name;
    int luma;
    bool good;
  };
  // Luma 24 is the highest value still judged black, and 25 the lowest judged a picture.
  const Case cases[] = {{"Y 24 everywhere is black", 24, false}, {"Y 25 everywhere is a picture", 25, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewerPicture fresh;
    Events ev;
    std::deque<Step> s = {{DecodeStatus::Picture, c.luma, 64, 32}};
    // Each case uses a fresh picture and decoder, so the health counts start at zero.
    PictureDecoder d(fresh, std::make_unique<ScriptedDecoder>(&s), ev.control, ev.Repaint());
    VideoUnit item;
    d.Process(std::move(item));
    EXPECT_EQ(c.good, d.Health().goodPictureSeen);
    EXPECT_EQ(c.good ? 0 : 1, d.Health().blackPictures);
    EXPECT_EQ(64, fresh.frame.width) << "black pictures are shown all the same";
  }
  // One sample point at 25 among 24s; a bright pixel off the sample grid does not count.
  std::vector<uint8_t> y(64 * 32, 24);
  EXPECT_EQ(24, SampleLumaMax(y.data(), 64, 64, 32));
  y[1 * 64 + 0] = 255;  // row 1 is no sample row (32·1/16 = 2), column 0 no sample column
  EXPECT_EQ(24, SampleLumaMax(y.data(), 64, 64, 32));
  // Row 32·15/16 = 30 and column 64·15/16 = 60 lie on the sample grid, so this single 25 raises
  // the result.
  y[(32 * 15 / 16) * 64 + 64 * 15 / 16] = 25;
  EXPECT_EQ(25, SampleLumaMax(y.data(), 64, 64, 32));
}

TEST_F(PictureDecoderTest, DecodingErrorsAskForAKeyFrameAndCountTowardsFallback) {
  script.assign(19, {DecodeStatus::Error});
  script.push_back({DecodeStatus::Picture, 200, 64, 32});
  // Nineteen errors stay below the 20-result threshold. The one key request stays outstanding, so
  // later errors do not repeat it.
  for (int i = 0; i < 20; ++i) Frame(VideoKind::Frame);
  // Every error asks; the one request sent stays outstanding until the picture.
  EXPECT_EQ(1, events.KeyRequests());
  EXPECT_FALSE(events.control.KeyFrameOutstanding());
  EXPECT_EQ(0, events.Decfails()) << "19 errors then a picture send nothing";
  // The good picture resets the bad-decode count.
  EXPECT_EQ(0, decoder->Health().badDecodes);

  // After a good picture, missing output no longer counts; errors still do.
  script.assign(25, {DecodeStatus::NoPicture});
  // Twenty-five results without output after a good picture are not counted.
  for (int i = 0; i < 25; ++i) Frame(VideoKind::Frame);
  EXPECT_EQ(0, decoder->Health().badDecodes);
  morvanta::testing::LogCapture capture;
  script.assign(20, {DecodeStatus::Error});
  // The twentieth error reaches the threshold and sends one fallback request. The log line gives
  // both counts.
  for (int i = 0; i < 20; ++i) Frame(VideoKind::Frame);
  const std::string log = capture.Take();
  EXPECT_EQ(1, events.Decfails());
  EXPECT_EQ(2, events.KeyRequests()) << "errors after the picture ask again";
  EXPECT_NE(std::string::npos,
            log.find("[viewer] video not decodable/black (20 bad, 0 black), asking host to fall back\n"))
      << log;
}

TEST_F(PictureDecoderTest, FallbackRequestsAreSpacedBySixSeconds) {
  struct Case {
    const char* name;
    Step step;
  };
  const Case cases[] = {
      {"decoding errors", {DecodeStatus::Error}},
      {"no picture before the first good one", {DecodeStatus::NoPicture}},
      {"black pictures before the first good one", {DecodeStatus::Picture, 16, 64, 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t now = 5'000'000;
    ViewerPicture fresh;
    Events ev;
    std::deque<Step> s;
    // Only the steady clock matters for the spacing; the wall clock keeps its default.
    PictureDecoder::Clocks clocks;
    clocks.steadyMicros = [&now] { return now; };
    PictureDecoder d(fresh, std::make_unique<ScriptedDecoder>(&s), ev.control, ev.Repaint(), clocks);
    auto feed = [&](int n) {
      for (int i = 0; i < n; ++i) {
        // One step is queued per unit, so each Process sees exactly the case's result.
        s.push_back(c.step);
        d.Process(VideoUnit{});
      }
    };
    morvanta::testing::LogCapture capture;
    feed(19);
    EXPECT_EQ(0, ev.Decfails());
    feed(1);
    // No request was sent before, so reaching 20 bad results sends at once.
    EXPECT_EQ(1, ev.Decfails()) << "the 20th sends at once";
    now += 1'000'000;
    // Twenty-six bad results pile up after the first request, well over 20, so only the time
    // spacing holds the next request back.
    feed(25);
    EXPECT_EQ(1, ev.Decfails()) << "20 more within 6 s send nothing";
    now += 4'999'999;
    feed(1);
    EXPECT_EQ(1, ev.Decfails());
    // 1,000,000 + 4,999,999 + 1 µs since the first request makes exactly 6 s.
    now += 1;
    feed(1);
    EXPECT_EQ(2, ev.Decfails()) << "6 s later the next bad result sends";
    // Nineteen after a request are short of the next 20.
    feed(19);
    EXPECT_EQ(2, ev.Decfails()) << "counts start again after a request";
  }
}

TEST_F(PictureDecoderTest, WithheldPicturesAreStillJudgedForBlackness) {
  Still(9);
  script = {{DecodeStatus::Picture, 10, 64, 32}, {DecodeStatus::Picture, 90, 64, 32}};
  // Luma 10 is counted as black even though the still hides the frame; luma 90 then counts as
  // good.
  Frame(VideoKind::HiddenFrame);
  EXPECT_EQ(1, decoder->Health().blackPictures);
  Frame(VideoKind::HiddenFrame);
  EXPECT_TRUE(decoder->Health().goodPictureSeen);
  // The still stays on screen at 4 px wide.
  EXPECT_EQ(4, ShownWidth());
  // Once a good picture was seen, black ones are never counted again.
  script = {{DecodeStatus::Picture, 0, 64, 32}};
  Frame(VideoKind::Frame);
  // After a good picture, even luma 0 adds no black count.
  EXPECT_EQ(0, decoder->Health().blackPictures);
}

}  // namespace
}  // namespace morvanta
