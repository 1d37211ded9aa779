// The host session on fake connections: what the viewer's verified control
// messages do to the stream's requests, the problem report, the session end.
#include "host/host_session.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <string>

#include "stream_fakes.h"
#include "support/log_capture.h"
#include "support/session_fixture.h"
#include "support/wait_until.h"

namespace morvanta {
namespace {

using testing::FakeConnections;
using testing::FakeDataChannel;

// What a capture of a two-monitor desktop publishes.
void PublishTwoMonitors(HostSession& host) {
  std::atomic<int32_t> requested{0};
  host.Stream().Monitors().Select({{"L", {0, 0, 1920, 1080}, true}, {"R", {1920, 0, 3840, 1080}, false}}, requested);
}

std::string Captured(const std::function<void()>& run) {
  morvanta::testing::LogCapture log;
  run();
  return log.Text();
}

using HostFixture = testing::HostSessionFixture;
using testing::ControlChannel;

TEST(HostSession, RequestsAreTakenOnlyOnceVerified) {
  HostFixture f(ControlChannel::Open);
  PublishTwoMonitors(f.host);
  for (const char* text : {"key", "decfail", "caps:still", "mon:1"}) EXPECT_EQ(f.Deliver(text), "") << text;
  EXPECT_FALSE(f.Requests().keyFrame);
  EXPECT_FALSE(f.Requests().stillSupport);
  EXPECT_EQ(f.Requests().fallbackLevel.load(), 0);
  EXPECT_EQ(f.Requests().requestedMonitor.load(), 0);

  f.host.Link().E2e().peerVerified = true;
  EXPECT_EQ(f.Deliver("key"), "");
  EXPECT_TRUE(f.Requests().keyFrame);
}

TEST(HostSession, DecfailRaisesTheFallbackLevelUpToThree) {
  HostFixture f;
  f.platform.modes = {"XShm capture", "XGetImage capture"};  // the last level names the slow mode
  auto& s = f.Requests();
  const char* logs[] = {
      "[host] viewer cannot show the video, fallback level 1 (software encoder)\n",
      "[host] viewer cannot show the video, fallback level 2 (CPU conversion)\n",
      "[host] viewer cannot show the video, fallback level 3 (XGetImage capture)\n",
  };
  for (int level = 1; level <= 3; ++level) {
    s.restart = false;
    s.keyFrame = false;
    EXPECT_EQ(f.Deliver("decfail"), logs[level - 1]);
    EXPECT_EQ(s.fallbackLevel.load(), level);
    EXPECT_TRUE(s.restart);
    EXPECT_TRUE(s.keyFrame);
  }
  s.restart = false;
  const std::string problem = "viewer cannot decode host video even with all fallbacks";
  EXPECT_EQ(f.Deliver("decfail"), "[host] reported to viewer: " + problem + "\n");
  EXPECT_EQ(s.fallbackLevel.load(), 3);
  EXPECT_FALSE(s.restart);
  EXPECT_EQ(f.control->SentTexts(), std::vector<std::string>{"err:" + problem});
  // The same problem is not repeated.
  EXPECT_EQ(f.Deliver("decfail"), "");
  EXPECT_EQ(f.control->SentTexts().size(), 1u);
}

TEST(HostSession, CapsStillTurnsOnStillSupport) {
  HostFixture f;
  EXPECT_EQ(f.Deliver("caps:still"), "[host] viewer supports lossless stills\n");
  EXPECT_TRUE(f.Requests().stillSupport);
  EXPECT_TRUE(f.Requests().keyFrame);
}

TEST(HostSession, MonitorRequestsAreCheckedAgainstThePublishedList) {
  struct Case {
    const char* text;
    int32_t taken;  // -1: ignored
  };
  const Case cases[] = {
      {"mon:1", 1},  {"mon:0", 0},   {"mon:2", -1},     {"mon:7", -1},  {"mon:-1", -1},
      {"mon:", 0},   {"mon:abc", 0}, {"mon:  +1x", 1},  {"mon:\t1 2", 1}, {"mon:99999999999999999999", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HostFixture f;
    PublishTwoMonitors(f.host);
    f.Requests().requestedMonitor = 5;
    const std::string log = f.Deliver(c.text);
    if (c.taken < 0) {
      EXPECT_EQ(log, "");
      EXPECT_EQ(f.Requests().requestedMonitor.load(), 5);
      EXPECT_FALSE(f.Requests().keyFrame);
    } else {
      EXPECT_EQ(log, "[host] viewer requested monitor " + std::to_string(c.taken) + "\n");
      EXPECT_EQ(f.Requests().requestedMonitor.load(), c.taken);
      EXPECT_TRUE(f.Requests().keyFrame);
    }
  }
  // No published list: every request is ignored.
  HostFixture none;
  EXPECT_EQ(none.Deliver("mon:0"), "");
  EXPECT_FALSE(none.Requests().keyFrame);
}

TEST(HostSession, ReportToViewerSendsOnlyChanges) {
  HostFixture f;
  EXPECT_EQ(Captured([&] { f.host.ReportToViewer("host screen not available: x"); }),
            "[host] reported to viewer: host screen not available: x\n");
  f.host.ReportToViewer("host screen not available: x");
  EXPECT_EQ(Captured([&] { f.host.ReportToViewer(""); }), "");
  f.host.ReportToViewer("");
  EXPECT_EQ(f.control->SentTexts(), (std::vector<std::string>{"err:host screen not available: x", "err:"}));
  // A text that could not be sent is not what the viewer shows: it goes out
  // once the channel is open again.
  f.control->SetOpen(false);
  EXPECT_EQ(Captured([&] { f.host.ReportToViewer("a"); }), "");
  f.control->SetOpen(true);
  f.host.ReportToViewer("a");
  EXPECT_EQ(f.control->SentTexts().back(), "err:a");
}

// The problem texts sent on the control channel, in order.
std::vector<std::string> ErrTexts(const FakeDataChannel& control) {
  std::vector<std::string> out;
  for (const auto& t : control.SentTexts())
    if (t.rfind("err:", 0) == 0) out.push_back(t);
  return out;
}

TEST(HostSession, ARunsFirstFrameClearsAProblemAnEarlierRunReported) {
  HostFixture f;
  // Where the last run ended: it reported a lost screen, and the capture came
  // back at another size, which restarts the stream.
  Captured([&] { f.host.ReportToViewer("host screen not available: x"); });
  test::FakeClock clock;
  test::FakeVideo video{clock};
  test::EncoderRecord encoded;
  StreamState state;
  StreamDeps deps{f.Requests(), state, f.host, video, clock};
  deps.createCapture = [] { return std::make_unique<test::FakeCapture>(64, 48); };
  deps.setupGpu = nullptr;
  deps.createSoftwareEncoder = [&](int32_t, int32_t, int32_t bitrate) -> std::unique_ptr<IEnc> {
    return std::make_unique<test::FakeEncoder>("fake", clock, bitrate, encoded, false);
  };
  const int64_t start = clock.now;
  clock.onTime = [&](int64_t now) {
    if (now - start > 100000) state.streamingActive = false;
  };
  state.streamingActive = true;
  Captured([&] { RunStream(deps, state.streamGeneration.load()); });
  ASSERT_FALSE(encoded.calls.empty());
  EXPECT_EQ(ErrTexts(*f.control), (std::vector<std::string>{"err:host screen not available: x", "err:"}));
}

TEST(HostSession, EndingTheSessionResetsItsState) {
  HostFixture f;
  const std::array<uint8_t, 32> key{};
  f.host.Link().SetE2eContext(key, "00", "11");
  f.host.Link().E2e().peerVerified = true;
  f.Requests().stillSupport = true;
  f.host.Link().State().SetPathStatus("DIRECT");
  const uint32_t epoch = f.host.Link().State().Epoch();
  Captured([&] { f.host.ReportToViewer("host cannot capture its screen: x"); });
  f.host.EndSession();
  EXPECT_EQ(f.host.Link().State().Epoch(), epoch + 1);
  EXPECT_FALSE(f.Requests().stillSupport);
  EXPECT_FALSE(f.host.Link().PeerVerified());
  EXPECT_EQ(f.host.Link().E2e().SafetyCode(), "");
  EXPECT_EQ(f.host.Link().State().PathStatus(), "connecting");
  EXPECT_FALSE(f.host.Link().State().Control());

  // The next partner's viewer has seen no problem: the same text reaches it.
  f.host.BeginSession(std::string(32, 'k'), "nh", "nv", /*filesAllowed=*/true);
  f.host.Link().CreateSessionPeer(Json::array(), false);
  auto control = std::make_shared<FakeDataChannel>("control", false);
  f.connections->back()->FireDataChannel(control);
  control->SetOpen(true);
  Captured([&] { f.host.ReportToViewer("host cannot capture its screen: x"); });
  EXPECT_EQ(ErrTexts(*control), std::vector<std::string>{"err:host cannot capture its screen: x"});
}

TEST(HostSession, PublishesTheCapturesMonitorList) {
  HostFixture f;
  f.host.PublishMonitors();
  PublishTwoMonitors(f.host);
  f.host.PublishMonitors();
  EXPECT_EQ(f.control->SentTexts(),
            (std::vector<std::string>{
                "mons:{\"cur\":0,\"list\":[]}",
                "mons:{\"cur\":0,\"list\":[{\"h\":1080,\"i\":0,\"name\":\"L\",\"primary\":true,\"w\":1920,\"x\":0,"
                "\"y\":0},{\"h\":1080,\"i\":1,\"name\":\"R\",\"primary\":false,\"w\":1920,\"x\":1920,\"y\":0}]}"}));
}

TEST(HostSession, StreamsFromTheLaterOfVerificationAndVideoOpenUntilTheSessionEnds) {
  // The platform's capture cannot start: the stream thread keeps retrying it
  // and says so to the viewer.
  HostFixture f(ControlChannel::Open);
  auto video = std::make_shared<FakeDataChannel>("video", false);
  morvanta::testing::LogCapture quiet;  // the capture's retries complain until the end
  f.connections->back()->FireDataChannel(video);
  video->SetOpen(true);  // the link asks for streaming: not verified yet
  EXPECT_FALSE(f.host.Stream().State().streamingActive);
  f.host.Link().E2e().peerVerified = true;
  f.host.StartStreaming();  // what the verification does
  EXPECT_TRUE(f.host.Stream().State().streamingActive);

  const std::string expected = "err:host cannot capture its screen: no screen in this test";
  auto reported = [&] {
    for (const auto& t : f.control->SentTexts())
      if (t == expected) return true;
    return false;
  };
  EXPECT_TRUE(morvanta::testing::WaitUntil(std::chrono::seconds(5), reported));

  f.Requests().requestedMonitor = 1;
  f.host.EndSession();
  EXPECT_FALSE(f.host.Stream().State().streamingActive);
  EXPECT_EQ(f.Requests().requestedMonitor.load(), 0);
  f.host.Shutdown();
}

// Counts what reaches the desktop; keys by their scan key.
struct CountingInjector final : InputInjector {
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  DesktopGeometry Geometry() override { return {{0, 0, 1920, 1080}, {0, 0, 1920, 1080}}; }
  void MovePointer(int32_t, int32_t) override { calls->push_back("move"); }
  void Button(PointerButton, bool pressed) override { calls->push_back(pressed ? "button down" : "button up"); }
  void Wheel(int32_t, bool) override { calls->push_back("wheel"); }
  void Key(ScanKey key, bool pressed) override {
    calls->push_back("key " + std::to_string(key) + (pressed ? " down" : " up"));
  }
  void ResetWheel() override {}
};

TEST(HostSession, InputActsOnlyWhileTheSessionIsActiveAndVerifiedAndTheBannerEndsIt) {
  HostFixture f(ControlChannel::Open);
  auto injector = std::make_unique<CountingInjector>();
  auto calls = injector->calls;
  f.platform.injector = std::move(injector);
  f.host.StartDesktop([](std::function<void()>) {});
  f.host.BeginSession(std::string(32, 'k'), "nh", "nv", /*filesAllowed=*/true);
  auto input = std::make_shared<FakeDataChannel>("input", false);
  {
    morvanta::testing::LogCapture quiet;
    f.connections->back()->FireDataChannel(input);
    input->SetOpen(true);
  }
  const std::string shift = EncodeInputEvent(InputType::Key, 0x2A, 0);
  const std::string leftDown = EncodeInputEvent(InputType::Button, 0, 1);

  input->Deliver(shift, true);  // open channel, partner not verified, session not active
  f.host.Link().E2e().peerVerified = true;
  input->Deliver(shift, true);  // verified, but the connection was not made active
  f.host.Link().E2e().peerVerified = false;
  f.host.MarkSessionActive();
  input->Deliver(shift, true);  // active, not verified
  EXPECT_TRUE(calls->empty());

  f.host.Link().E2e().peerVerified = true;
  input->Deliver(std::string_view(shift).substr(0, 12), true);  // too short
  input->Deliver(shift, false);                                 // text messages are not input
  input->Deliver(EncodeInputEvent(5, 0, 0), true);              // unknown type
  EXPECT_TRUE(calls->empty());
  input->Deliver(shift, true);
  input->Deliver(leftDown, true);
  EXPECT_EQ(*calls, (std::vector<std::string>{"key 42 down", "button down"}));

  // The banner's click: the session is inactive at once, the held keys and
  // buttons are released, nothing more is injected.
  const std::string out = Captured([&] { f.host.DisconnectViaBanner(); });
  EXPECT_EQ(out, "Host disconnected via banner.\n");
  EXPECT_FALSE(f.host.Link().State().Active());
  EXPECT_EQ(f.ui.sessionEnds.load(), 1);
  EXPECT_EQ(*calls, (std::vector<std::string>{"key 42 down", "button down", "key 42 up", "button up"}));
  input->Deliver(shift, true);
  EXPECT_EQ(calls->size(), 4u);

  EXPECT_EQ(f.host.EndSession(), 2u) << "the injected-event count of the session";
  EXPECT_EQ(calls->size(), 4u) << "nothing left to release";
  f.host.Shutdown();
}

}  // namespace
}  // namespace morvanta
