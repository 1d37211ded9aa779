// The stream's pacer on a clock that jumps: when a tick comes, when a frame is
// due, when the idle refresh and the periodic key frame fall.
#include "host/stream_pacer.h"

#include <gtest/gtest.h>

#include "stream_fakes.h"

namespace morvanta::test {
namespace {

constexpr int64_t kMs = 1000;
constexpr int64_t kS = 1000 * kMs;

struct PacerHarness {
  FakeClock clock;
  StreamPacer pacer{clock};
  int64_t start = 0;
  PacerHarness() {
    pacer.Start();
    start = clock.now;
  }
  void At(int64_t sinceStart) { clock.now = start + sinceStart; }
};

TEST(StreamPacer, TicksEveryFrameIntervalAndStartAfreshAfterAStall) {
  struct Case {
    const char* name;
    int64_t wokeLate;      // how late the tick's sleep ended
    int64_t expectedNext;  // next tick, from the start
  };
  const Case cases[] = {
      {"on time", 0, kFrameIntervalUs},
      {"a little late: the schedule holds", 50 * kMs, kFrameIntervalUs},
      {"just inside the resync limit", 200 * kMs + kFrameIntervalUs, kFrameIntervalUs},
      {"stalled: start from now", 300 * kMs, 300 * kMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacerHarness h;
    h.At(c.wokeLate);
    h.pacer.TickTaken();
    EXPECT_EQ(h.pacer.NextTickUs() - h.start, c.expectedNext);
  }
}

TEST(StreamPacer, FrameIsDueForAChangeAKeyRequestAnIdleRefreshOrAfterASecondWithout) {
  struct Case {
    const char* name;
    bool captured;
    bool newImage;
    bool key;
    bool refresh;
    int64_t sinceSent;
    bool due;
  };
  const Case cases[] = {
      {"nothing captured yet", false, false, true, false, 5 * kS, false},
      {"a new image", true, true, false, false, 10 * kMs, true},
      {"a key-frame request", true, false, true, false, 10 * kMs, true},
      {"an idle refresh", true, false, false, true, 10 * kMs, true},
      {"unchanged, sent a second ago", true, false, false, false, 1 * kS, false},
      {"unchanged, sent over a second ago: repeat", true, false, false, false, 1 * kS + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacerHarness h;
    if (c.captured) h.pacer.ImageCaptured(false);
    h.pacer.FrameSent(false);
    h.clock.now += c.sinceSent;
    EXPECT_EQ(h.pacer.FrameDue(c.newImage, c.key, c.refresh), c.due);
  }
}

TEST(StreamPacer, IdleRefreshComesOnceAfterTheLastChangeAndNotForTheSamePicture) {
  PacerHarness h;
  h.pacer.ImageCaptured(false);
  h.pacer.FrameSent(false);
  h.At(399 * kMs);
  EXPECT_FALSE(h.pacer.IdleCheckDue(false));
  h.At(400 * kMs);
  EXPECT_FALSE(h.pacer.IdleCheckDue(true)) << "an image waiting is sent first";
  ASSERT_TRUE(h.pacer.IdleCheckDue(false));
  EXPECT_EQ(h.pacer.IdleChecked(0x1234), IdleOutcome::Refresh);
  h.pacer.FrameSent(true);
  h.At(900 * kMs);
  EXPECT_FALSE(h.pacer.IdleCheckDue(false)) << "done until the next change";

  // Changes in the program's own windows neither trigger nor delay it.
  h.pacer.ImageCaptured(true);
  EXPECT_FALSE(h.pacer.IdleCheckDue(false));

  // A change and back: the hash is not taken again within 2 s of the last.
  h.At(1 * kS);
  h.pacer.ImageCaptured(false);
  h.At(1500 * kMs);
  EXPECT_FALSE(h.pacer.IdleCheckDue(false));
  h.At(2400 * kMs);
  ASSERT_TRUE(h.pacer.IdleCheckDue(false));
  EXPECT_EQ(h.pacer.IdleChecked(0x1234), IdleOutcome::SameContent);
  EXPECT_FALSE(h.pacer.IdleCheckDue(false));

  // An unreadable picture is refreshed anyway; a refresh the encoder dropped
  // is checked again at the next tick.
  h.At(3 * kS);
  h.pacer.ImageCaptured(false);
  h.At(3400 * kMs);
  EXPECT_EQ(h.pacer.IdleChecked(std::nullopt), IdleOutcome::Refresh);
  h.pacer.RefreshNotSent();
  EXPECT_TRUE(h.pacer.IdleCheckDue(false));
}

TEST(StreamPacer, KeyFrameAtTheStartAndAtLeastEveryTenSeconds) {
  PacerHarness h;
  EXPECT_TRUE(h.pacer.KeyFrameDue());
  h.pacer.IdrForced();
  h.At(10 * kS - 1);
  EXPECT_FALSE(h.pacer.KeyFrameDue());
  h.At(10 * kS);
  EXPECT_TRUE(h.pacer.KeyFrameDue());
}

TEST(StreamPacer, ChangeAfterAQuietFrameIntervalIsTakenAtOnce) {
  PacerHarness h;
  EXPECT_FALSE(h.pacer.SendsChangeAtOnce()) << "before the first image the tick decides";
  h.pacer.ImageCaptured(false);
  h.pacer.FrameSent(false);
  h.clock.now += kFrameIntervalUs - 1;
  EXPECT_FALSE(h.pacer.SendsChangeAtOnce()) << "no faster than the frame rate";
  h.clock.now += 1;
  EXPECT_TRUE(h.pacer.SendsChangeAtOnce());
  // Taken early, the schedule restarts from now.
  h.clock.now += 5 * kMs;
  h.pacer.TickTakenEarly();
  EXPECT_EQ(h.pacer.NextTickUs(), h.clock.now + kFrameIntervalUs);
}

}  // namespace
}  // namespace morvanta::test
