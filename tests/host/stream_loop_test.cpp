// The stream loop driven by a fake screen, encoder, channel and clock: what
// it sends when, at which bit rate, and how it falls back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "core/bytes.h"
#include "peer/chunking.h"
#include "stream_fakes.h"
#include "support/log_capture.h"

namespace morvanta::test {
namespace {

constexpr int64_t kMs = 1000;
constexpr int64_t kS = 1000 * kMs;

struct Harness {
  morvanta::testing::LogCapture log;  // the run's log lines
  FakeClock clock;
  FakeVideo video{clock};
  FakeSession session;
  StreamRequests requests;
  StreamState state;
  EncoderRecord software;
  EncoderRecord hardware;
  RecordingObserver observed;
  FakeCapture* capture = nullptr;  // valid while a run goes on
  bool captureWasSlow = false;
  int32_t captureWidth = 64;
  int32_t captureHeight = 48;
  int initFailures = 0;
  bool hardwareAvailable = false;
  bool softwareAvailable = true;
  int hardwareCreated = 0;
  int gpuSetups = 0;
  int64_t startUs = 0;
  // Called as time passes, with the time since the run started.
  std::function<void(int64_t sinceStart)> script;
  StreamDeps deps{requests, state, session, video, clock};

  Harness() {
    deps.observer = &observed;
    deps.captureModes = {"XShm capture", "XGetImage capture"};  // as the X11 backend names them
    deps.createCapture = [this] {
      auto c = std::make_unique<FakeCapture>(captureWidth, captureHeight);
      c->initFailures = initFailures;
      c->slowOnExit = &captureWasSlow;
      capture = c.get();
      return c;
    };
    deps.setupGpu = [this](ScreenCapture&, FrameSize) -> std::unique_ptr<GpuConverter> {
      ++gpuSetups;
      return nullptr;
    };
    deps.createHardwareEncoder = [this](int32_t, int32_t, int32_t, int32_t bitrate,
                                        const void*) -> std::unique_ptr<IEnc> {
      ++hardwareCreated;
      if (!hardwareAvailable) return nullptr;
      return std::make_unique<FakeEncoder>("fake hardware", clock, bitrate, hardware, /*silent=*/true);
    };
    deps.createSoftwareEncoder = [this](int32_t w, int32_t h, int32_t bitrate) -> std::unique_ptr<IEnc> {
      if (!softwareAvailable) return nullptr;
      return std::make_unique<FakeEncoder>("fake software", clock, bitrate, software, false,
                                           static_cast<size_t>(w) * static_cast<size_t>(h) * 3 / 2);
    };
  }

  // Runs one stream run for `duration` of fake time (or until it ends).
  RunEnd Run(int64_t duration) {
    state.streamingActive = true;
    startUs = clock.now;
    clock.onTime = [this, duration](int64_t now) {
      if (script) script(now - startUs);
      if (now - startUs >= duration) state.streamingActive = false;
    };
    return RunStream(deps, state.streamGeneration.load());
  }

  int64_t Since(int64_t t) const { return t - startUs; }
};

// Frame starts (type 0 or 4) in order, with their first byte.
std::vector<SentMessage> FrameStarts(const FakeVideo& video) {
  std::vector<SentMessage> out;
  for (const auto& m : video.messages) {
    const uint8_t type = static_cast<uint8_t>(m.data[0]);
    if (type == kFrameStart || type == kFrameStartHidden) out.push_back(m);
  }
  return out;
}

TEST(StreamLoop, StaticScreenGetsOneBoostedIdrAndOneStillAfterIdle) {
  Harness h;
  h.requests.stillSupport = true;
  h.Run(5 * kS);

  const auto stills = h.video.Starts(kStillStart);
  ASSERT_EQ(stills.size(), 1u);
  EXPECT_GE(h.Since(stills[0].timeUs), 400 * kMs);
  EXPECT_LE(h.Since(stills[0].timeUs), 450 * kMs);

  // The frame right before the still is the idle-refresh IDR, encoded at the
  // boosted rate (8 Mbit/s x 8 capped at 60) and sent hidden behind the still.
  const auto& calls = h.software.calls;
  ASSERT_GE(calls.size(), 2u);
  EXPECT_TRUE(calls[0].forceIdr);  // the run's first frame
  EXPECT_TRUE(calls[1].forceIdr);
  EXPECT_EQ(calls[1].bitrate, 60000000);
  EXPECT_EQ(calls[1].timeUs, stills[0].timeUs);
  // Boosted for that frame and restored; later rises are congestion control's.
  ASSERT_GE(h.software.bitrates.size(), 2u);
  EXPECT_EQ(h.software.bitrates[0], 60000000);
  EXPECT_EQ(h.software.bitrates[1], kStartBitrate);
  ASSERT_EQ(h.observed.refreshes.size(), 1u);
  EXPECT_EQ(h.observed.refreshes[0].boostedBitrate, 60000000);
  EXPECT_TRUE(h.observed.refreshes[0].stillSent);
  EXPECT_EQ(h.log.Count("[host] idle refresh IDR 0 KB at 60 Mbps, lossless still "), 1u) << h.log.Text();

  const auto frames = FrameStarts(h.video);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0].data[0], kFrameStart);
  EXPECT_EQ(frames[1].data[0], kFrameStartHidden);
  // Afterwards only the once-a-second repeats of the same picture, still hidden.
  for (size_t i = 2; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].data[0], kFrameStartHidden);
    EXPECT_GT(frames[i].timeUs - frames[i - 1].timeUs, 1 * kS);
    EXPECT_LT(frames[i].timeUs - frames[i - 1].timeUs, 1 * kS + 20 * kMs);
  }
  EXPECT_EQ(frames.size(), 2u + 4u);  // 0.4 s idle refresh, then about one per second to 5 s
  EXPECT_EQ(calls.size(), frames.size()) << "an unchanged screen is not encoded between repeats";
}

TEST(StreamLoop, WithoutStillSupportEveryFrameIsShownAndNoStillIsSent) {
  Harness h;
  h.Run(3 * kS);
  EXPECT_TRUE(h.video.Starts(kStillStart).empty());
  EXPECT_TRUE(h.video.Starts(kFrameStartHidden).empty());
  ASSERT_EQ(h.observed.refreshes.size(), 1u);
  EXPECT_FALSE(h.observed.refreshes[0].stillSent);
  EXPECT_NE(h.log.Text().find("[host] idle refresh IDR 0 KB at 60 Mbps\n"), std::string::npos)
      << h.log.Text();
}

TEST(StreamLoop, ReturningToTheSamePictureSkipsTheIdleRefresh) {
  Harness h;
  h.requests.stillSupport = true;
  bool painted = false;
  bool restored = false;
  h.script = [&](int64_t t) {
    if (!painted && t >= 1 * kS) {
      painted = true;
      h.capture->Paint(0x90);
    } else if (!restored && t >= 1100 * kMs) {
      restored = true;
      h.capture->Paint(0x40);  // the picture the still showed
    }
  };
  h.Run(4 * kS);

  EXPECT_EQ(h.video.Starts(kStillStart).size(), 1u);
  EXPECT_EQ(h.observed.Sum(&StreamPeriod::sameContentSkips), 1u);
  // The two changes went out as shown frames (newer than the still).
  const auto frames = FrameStarts(h.video);
  int shownAfterStill = 0;
  for (const auto& f : frames)
    if (h.Since(f.timeUs) >= 1 * kS && h.Since(f.timeUs) < 1200 * kMs && f.data[0] == kFrameStart)
      ++shownAfterStill;
  EXPECT_EQ(shownAfterStill, 2);
}

// A compositor hands over new images of an unchanged screen now and then:
// the exact still stays on screen, shown frames resume with a real change.
TEST(StreamLoop, ANewImageOfTheStillsPictureKeepsTheStill) {
  Harness h;
  h.requests.stillSupport = true;
  bool repainted = false;
  bool changed = false;
  h.script = [&](int64_t t) {
    if (!repainted && t >= 1 * kS) {
      repainted = true;
      h.capture->Paint(0x40);  // the same pixels, as a new image
    } else if (!changed && t >= 2500 * kMs) {
      changed = true;
      h.capture->Paint(0x90);
    }
  };
  h.Run(2800 * kMs);  // before the change's own still

  ASSERT_EQ(h.video.Starts(kStillStart).size(), 1u);
  const auto frames = FrameStarts(h.video);
  int shownBetween = 0;
  int shownAfterChange = 0;
  for (const auto& f : frames) {
    if (f.data[0] != kFrameStart) continue;
    if (h.Since(f.timeUs) >= 500 * kMs && h.Since(f.timeUs) < 2500 * kMs) ++shownBetween;
    if (h.Since(f.timeUs) >= 2500 * kMs) ++shownAfterChange;
  }
  EXPECT_EQ(shownBetween, 0) << "a lossy frame replaced the still";
  EXPECT_EQ(shownAfterChange, 1);
}

TEST(StreamLoop, ChangesOnlyInOwnWindowsAreSentButDoNotDelayTheIdleRefresh) {
  Harness h;
  h.requests.stillSupport = true;
  h.script = [&](int64_t t) {
    // The viewer window on the host's screen keeps changing every 100 ms.
    if (t > 0 && t % (100 * kMs) < 17 * kMs && !h.capture->changed) {
      h.capture->ownOnly = true;
      h.capture->Paint(static_cast<uint8_t>(t / (100 * kMs)));
    }
  };
  h.Run(2 * kS);
  EXPECT_EQ(h.observed.refreshes.size(), 1u);
  EXPECT_GT(h.observed.Sum(&StreamPeriod::ownWindowChanges), 10u);
  EXPECT_GE(FrameStarts(h.video).size(), 15u);
}

TEST(StreamLoop, UnchangedScreenGetsAnIdrAtLeastEveryTenSeconds) {
  Harness h;
  h.Run(35 * kS);
  std::vector<int64_t> idrs;
  for (const auto& c : h.software.calls)
    if (c.forceIdr) idrs.push_back(h.Since(c.timeUs));
  ASSERT_GE(idrs.size(), 4u);
  for (size_t i = 1; i < idrs.size(); ++i) EXPECT_LE(idrs[i] - idrs[i - 1], 10 * kS + 20 * kMs);
  EXPECT_GE(idrs.back(), 30 * kS);
  // About one frame per second and nothing more.
  EXPECT_LE(h.software.calls.size(), 37u);
  EXPECT_GE(h.software.calls.size(), 34u);
}

// A key's echo after a quiet spell goes out when the screen shows it, not at
// the next tick; while the screen keeps changing, the frame rate holds.
TEST(StreamLoop, ChangeAfterAQuietSpellIsEncodedAtOnce) {
  Harness h;
  bool armed = false;
  int64_t changeAt = 0;
  h.script = [&](int64_t t) {
    if (armed || t < 2 * kS) return;
    armed = true;
    changeAt = h.clock.now + 5 * kMs;
    h.capture->waitClock = &h.clock;
    h.capture->changeValue = 0x99;
    h.capture->changeAt = changeAt;
  };
  h.Run(2100 * kMs);
  const auto& calls = h.software.calls;
  const auto echo = std::find_if(calls.begin(), calls.end(),
                                 [&](const EncodeCall& c) { return c.firstLuma != calls.front().firstLuma; });
  ASSERT_NE(echo, calls.end());
  EXPECT_EQ(echo->timeUs, changeAt);

  // Continuous change: frames stay a frame interval apart.
  Harness busy;
  busy.script = [&](int64_t t) {
    if (!busy.capture->changed) busy.capture->Paint(static_cast<uint8_t>(t / kMs));
  };
  busy.Run(1 * kS);
  for (size_t i = 1; i < busy.software.calls.size(); ++i)
    EXPECT_GE(busy.software.calls[i].timeUs - busy.software.calls[i - 1].timeUs, kFrameIntervalUs - 1);
}

// Conversion touches only the rows the capture reports as changed, and what
// changed while frames were held back (a congested channel, several images
// drained in one tick) all reaches the encoder.
TEST(StreamLoop, OnlyChangedRowsAreConvertedAndNoneAreLost) {
  Harness h;
  h.captureWidth = 64;
  h.captureHeight = 48;
  std::vector<uint8_t> final;
  h.script = [&](int64_t t) {
    if (t >= 500 * kMs && t < 520 * kMs && !h.capture->changed) {
      h.video.buffered = 2000000;  // congested: the next images wait
      h.capture->PaintRows(3, 5, 0x10);
    } else if (t >= 540 * kMs && t < 560 * kMs && !h.capture->changed) {
      h.capture->PaintRows(40, 41, 0x20);
    } else if (t >= 580 * kMs && t < 600 * kMs && !h.capture->changed) {
      h.capture->PaintRows(20, 22, 0x30);
      h.capture->PaintRows(21, 30, 0x31);  // two changes in one acquisition
      final = h.capture->pixels;
      h.video.buffered = 0;
    }
  };
  h.Run(800 * kMs);
  ASSERT_FALSE(final.empty());
  std::vector<uint8_t> whole(64 * 48 * 3 / 2);
  BgraToNv12(final.data(), 64 * 4, 64, 48, whole.data());
  const uint64_t expected = HashBytes(whole.data(), whole.size());
  const auto& calls = h.software.calls;
  const auto sent = std::find_if(calls.begin(), calls.end(),
                                 [&](const EncodeCall& c) { return h.Since(c.timeUs) > 580 * kMs; });
  ASSERT_NE(sent, calls.end());
  EXPECT_EQ(sent->nv12Hash, expected);
}

TEST(StreamLoop, KeyFrameRequestMakesTheNextFrameAnIdr) {
  Harness h;
  bool asked = false;
  h.script = [&](int64_t t) {
    if (!asked && t >= 3 * kS + 500 * kMs) {
      asked = true;
      h.requests.keyFrame = true;
    }
  };
  h.Run(4 * kS);
  bool found = false;
  for (const auto& c : h.software.calls)
    if (h.Since(c.timeUs) >= 3 * kS + 500 * kMs && h.Since(c.timeUs) < 3 * kS + 540 * kMs) found = c.forceIdr;
  EXPECT_TRUE(found);
}

// The software encoder's rate control may skip a frame (most often the one
// after an idle refresh's boosted IDR). What it would have carried still
// reaches the viewer on the next tick instead of waiting for a repeat.
TEST(StreamLoop, FrameSkippedByTheEncoderIsEncodedAgainOnTheNextTick) {
  struct Case {
    const char* name;
    bool change;       // the screen changes at 1 s
    bool askForKey;    // the viewer asks for a key frame at 1 s
    bool skipRefresh;  // the idle refresh itself is skipped
  };
  const Case cases[] = {
      {"a change after the idle refresh", true, false, false},
      {"a key-frame request", false, true, false},
      {"the idle refresh", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.requests.stillSupport = true;
    // Calls: 0 the run's first frame, 1 the idle refresh at 0.4 s, then the
    // retried refresh or the frame at 1 s.
    h.software.skip = [&c](size_t call) { return c.skipRefresh ? call == 1 : call == 2; };
    bool done = false;
    h.script = [&](int64_t t) {
      if (done || t < 1 * kS) return;
      done = true;
      if (c.change) h.capture->Paint(0x77);
      if (c.askForKey) h.requests.keyFrame = true;
    };
    h.Run(1500 * kMs);

    const auto& calls = h.software.calls;
    ASSERT_GE(calls.size(), 4u);
    // The skipped call and its retry one tick later, with the same content.
    const EncodeCall& skipped = calls[c.skipRefresh ? 1 : 2];
    const EncodeCall& retry = calls[c.skipRefresh ? 2 : 3];
    EXPECT_LE(retry.timeUs - skipped.timeUs, 20 * kMs);
    EXPECT_EQ(retry.firstLuma, skipped.firstLuma);
    EXPECT_EQ(retry.forceIdr, skipped.forceIdr);
    if (c.change) {
      EXPECT_NE(retry.firstLuma, calls[0].firstLuma);
    }
    if (c.askForKey || c.skipRefresh) {
      EXPECT_TRUE(retry.forceIdr);
    }
    // The retry is what went out.
    const auto frames = FrameStarts(h.video);
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                            [&](const SentMessage& f) { return f.timeUs == retry.timeUs; }));
    EXPECT_EQ(h.video.Starts(kStillStart).size(), 1u);
  }
}

TEST(StreamLoop, CongestionLowersTheRateByAFifthPerDroppedTickAndRaisesItSlowly) {
  Harness h;
  h.video.buffered = 2000000;
  h.script = [&](int64_t t) {
    if (!h.capture->changed) h.capture->Paint(static_cast<uint8_t>(t / (16 * kMs)));  // always something new
    if (t >= 2 * kS) h.video.buffered = 0;  // a backlog that drains as fast as it is filled
  };
  h.Run(80 * kS);

  std::vector<int32_t> expected;
  for (int64_t b = kStartBitrate; b > kMinBitrate;) {
    b = std::max<int64_t>(kMinBitrate, b * 8 / 10);
    expected.push_back(static_cast<int32_t>(b));
  }
  EXPECT_EQ(expected.back(), 500000);
  for (int64_t b = kMinBitrate; b < kMaxBitrate;) {
    b = std::min<int64_t>(kMaxBitrate, b * 11 / 10);
    expected.push_back(static_cast<int32_t>(b));
  }
  EXPECT_EQ(h.software.bitrates, expected);
  EXPECT_GT(h.observed.Sum(&StreamPeriod::drops), expected.size() / 2);
  // Nothing was sent while congested.
  for (const auto& m : h.video.messages) EXPECT_GE(h.Since(m.timeUs), 2 * kS);
}

// A link slower than the lowest bit rate (a lossy or far one): the picture
// must not fall behind by more than a fraction of a second. With limits in
// bytes alone the backlog grew to 1.5 MB, tens of seconds at this rate.
TEST(StreamLoop, SlowLinkNeverQueuesMoreThanAFractionOfASecond) {
  struct Case {
    const char* name;
    uint64_t linkBytesPerSecond;
  };
  for (const Case c : {Case{"40 KB/s, below the lowest rate", 40000}, Case{"300 KB/s", 300000}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.software.sizeFromBitrate = true;
    h.video.linkBytesPerSecond = c.linkBytesPerSecond;
    h.script = [&](int64_t t) {
      if (!h.capture->changed) h.capture->Paint(static_cast<uint8_t>(t / (16 * kMs)));
    };
    h.Run(20 * kS);
    // The first frames go out before the link is known.
    EXPECT_LT(h.video.LongestQueueUs(h.startUs, h.startUs + 2 * kS), 2 * kS);
    EXPECT_LT(h.video.LongestQueueUs(h.startUs + 2 * kS, h.clock.now), 400 * kMs);
    // The picture keeps moving: at the end the link is used, not starved.
    ASSERT_GE(h.observed.periods.size(), 15u);
    const StreamPeriod& last = h.observed.periods.back();
    EXPECT_GT(static_cast<double>(last.bytes) / last.seconds,
              0.5 * static_cast<double>(c.linkBytesPerSecond));
    EXPECT_GT(last.frames, 10u);
  }
}

TEST(StreamLoop, BitRateRisesAtMostEveryTwoSeconds) {
  Harness h;
  h.video.buffered = 2000000;
  std::vector<int64_t> raiseTimes;
  size_t seen = 0;
  h.script = [&](int64_t t) {
    if (!h.capture->changed) h.capture->Paint(static_cast<uint8_t>(t / (16 * kMs)));
    if (t >= 1 * kS) h.video.buffered = 0;
    for (; seen < h.software.bitrates.size(); ++seen)
      if (t >= 1 * kS) raiseTimes.push_back(t);
  };
  h.Run(20 * kS);
  ASSERT_GE(raiseTimes.size(), 5u);
  for (size_t i = 1; i < raiseTimes.size(); ++i) EXPECT_GT(raiseTimes[i] - raiseTimes[i - 1], 2 * kS);
}

TEST(StreamLoop, LargeAccessUnitGoesOutInSixtyThousandByteChunks) {
  Harness h;
  h.software.outputBytes = 130000;
  h.Run(100 * kMs);
  ASSERT_GE(h.video.messages.size(), 3u);
  const auto& m = h.video.messages;
  EXPECT_EQ(m[0].data.size(), 13u + 60000u);
  EXPECT_EQ(m[0].data[0], 0);
  EXPECT_EQ(ReadLE32(reinterpret_cast<const uint8_t*>(m[0].data.data()) + 9), 130000u);
  EXPECT_EQ(ReadLE64(reinterpret_cast<const uint8_t*>(m[0].data.data()) + 1),
            static_cast<uint64_t>(1700000000000000 + m[0].timeUs));  // the fake wall clock at conversion
  EXPECT_EQ(m[1].data.size(), 1u + 60000u);
  EXPECT_EQ(m[1].data[0], 1);
  EXPECT_EQ(m[2].data.size(), 1u + 10000u);
  EXPECT_EQ(m[2].data[0], 1);
}

TEST(StreamLoop, SilentHardwareEncoderIsReplacedBySoftwareAfterTenFrames) {
  Harness h;
  h.hardwareAvailable = true;
  h.script = [&](int64_t t) {
    if (!h.capture->changed) h.capture->Paint(static_cast<uint8_t>(t / (16 * kMs)));
  };
  h.Run(1 * kS);
  EXPECT_EQ(h.hardware.calls.size(), 10u);
  EXPECT_EQ(h.observed.hardwareReplaced, 1);
  EXPECT_NE(
      h.log.Text().find(
          "[enc] hardware encoder produced no output, falling back to OpenH264\n[enc] using fake software\n"),
      std::string::npos)
      << h.log.Text();
  ASSERT_FALSE(h.software.calls.empty());
  EXPECT_TRUE(h.software.calls[0].forceIdr);
  EXPECT_FALSE(FrameStarts(h.video).empty());
  EXPECT_FALSE(h.session.endReason);
}

TEST(StreamLoop, SilentHardwareEncoderWithoutSoftwareEncoderEndsTheSession) {
  Harness h;
  h.hardwareAvailable = true;
  h.softwareAvailable = false;
  h.script = [&](int64_t t) {
    if (!h.capture->changed) h.capture->Paint(static_cast<uint8_t>(t / (16 * kMs)));
  };
  EXPECT_EQ(h.Run(5 * kS), RunEnd::Stop);
  EXPECT_EQ(h.session.endReason, SessionEndReason::StreamFailed);
  EXPECT_EQ(h.session.reports.back(), "host video encoder failed");
  EXPECT_LT(h.Since(h.clock.now), 1 * kS);
}

TEST(StreamLoop, NoEncoderAtAllEndsTheSessionAtStart) {
  Harness h;
  h.softwareAvailable = false;
  EXPECT_EQ(h.Run(5 * kS), RunEnd::Stop);
  EXPECT_EQ(h.session.reports, std::vector<std::string>{"host video encoder failed to start"});
  EXPECT_EQ(h.session.endReason, SessionEndReason::StreamFailed);
  EXPECT_TRUE(h.video.messages.empty());
}

TEST(StreamLoop, FallbackLevelChoosesEncoderConversionAndCapture) {
  struct Case {
    int32_t level;
    int hardwareTries;
    int gpuSetups;
    bool slowCapture;
  };
  for (const Case c :
       {Case{0, 1, 1, false}, Case{1, 0, 1, false}, Case{2, 0, 0, false}, Case{3, 0, 0, true}}) {
    Harness h;
    h.requests.fallbackLevel = c.level;
    h.Run(50 * kMs);
    SCOPED_TRACE(c.level);
    EXPECT_EQ(h.hardwareCreated, c.hardwareTries);
    EXPECT_EQ(h.gpuSetups, c.gpuSetups);
    EXPECT_EQ(h.captureWasSlow, c.slowCapture);
    EXPECT_EQ(h.observed.encoders, std::vector<std::string>{"fake software 64x48 8000000"});
    EXPECT_EQ(h.log.Count("[cap] 64x48 -> 64x48 NV12 via CPU (libyuv)"), 1u) << h.log.Text();
    EXPECT_EQ(h.log.Count("[enc] using fake software 64x48 @60fps 8000kbps"), 1u) << h.log.Text();
  }
}

TEST(StreamLoop, CaptureThatCannotStartSwitchesToTheSlowModeAtTheSixthAttempt) {
  Harness h;
  h.initFailures = 6;
  h.Run(5 * kS);
  EXPECT_TRUE(h.captureWasSlow);
  EXPECT_EQ(h.session.reports.at(0), "host cannot capture its screen: no screen");
  EXPECT_EQ(h.session.reports.at(1), "XShm capture failed: no screen - using slower XGetImage capture");
  EXPECT_EQ(h.session.reports.at(2), "");  // the first frame clears it
  EXPECT_EQ(h.log.Count("[cap] XShm capture unavailable (no screen), falling back to XGetImage capture"), 1u);
  const auto frames = FrameStarts(h.video);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(h.Since(frames[0].timeUs),
            5 * 500 * kMs);  // five failed attempts, 500 ms apart; the sixth at once
}

TEST(StreamLoop, LostCaptureIsReportedFromTheThirdFailedRestartAndClearedByTheNextFrame) {
  Harness h;
  bool lost = false;
  h.script = [&](int64_t t) {
    if (!lost && t >= 1 * kS) {
      lost = true;
      h.capture->lost = true;
      h.capture->initFailures = 3;
    }
  };
  h.Run(4 * kS);
  EXPECT_EQ(h.session.reports, (std::vector<std::string>{"host screen not available: no screen", ""}));
  // The first frame after the capture came back is an IDR.
  bool idrAfter = false;
  for (const auto& c : h.software.calls)
    if (h.Since(c.timeUs) > 1 * kS) {
      idrAfter = c.forceIdr;
      break;
    }
  EXPECT_TRUE(idrAfter);
}

TEST(StreamLoop, MonitorSwitchAndRestartRequestEndTheRunWithARestart) {
  for (int which = 0; which < 2; ++which) {
    Harness h;
    h.script = [&](int64_t t) {
      if (t >= 300 * kMs) {
        if (which == 0)
          h.requests.requestedMonitor = 1;
        else
          h.requests.restart = true;
      }
    };
    EXPECT_EQ(h.Run(5 * kS), RunEnd::Restart);
    EXPECT_LT(h.Since(h.clock.now), 400 * kMs);
    EXPECT_FALSE(h.requests.restart.load());
  }
}

TEST(StreamLoop, StatisticsLineAndStreamFps) {
  Harness h;
  h.script = [&](int64_t t) {
    if (!h.capture->changed) h.capture->Paint(static_cast<uint8_t>(t / (16 * kMs)));
  };
  h.Run(2500 * kMs);
  EXPECT_EQ(h.state.streamFps.load(), 60);
  ASSERT_EQ(h.observed.periods.size(), 2u);
  const StreamPeriod& second = h.observed.periods[1];
  const std::string line =
      "[host] 60 fps, 480 kbps, target 8800 kbps, convert+enc 0 ms/frame (convert 0), unchanged-skipped 0, "
      "drops 0";
  EXPECT_EQ(FormatPeriodLine(second), line);
  EXPECT_EQ(h.log.Count(line), 1u) << h.log.Text();
}

TEST(StreamLoop, SessionEndStopsTheRunAtTheNextTick) {
  Harness h;
  h.script = [&](int64_t t) {
    if (t >= 1 * kS) ++h.state.streamGeneration;
  };
  EXPECT_EQ(h.Run(60 * kS), RunEnd::Stop);
  EXPECT_LT(h.Since(h.clock.now), 1 * kS + 20 * kMs);
}

}  // namespace
}  // namespace morvanta::test
