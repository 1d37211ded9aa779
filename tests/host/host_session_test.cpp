// The host session on fake connections: what the viewer's verified control
// messages do to the stream's requests, the problem report, the session end.
#include "host/host_session.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "support/fake_rtc.h"
#include "support/fake_session_ports.h"
#include "support/manual_timer.h"

namespace morvanta {
namespace {

using testing::FakeConnections;
using testing::FakeDataChannel;

std::string Captured(const std::function<void()>& run) {
  ::testing::internal::CaptureStdout();
  run();
  return ::testing::internal::GetCapturedStdout();
}

// A host session whose control channel exists and is open; verified unless told.
struct HostFixture {
  explicit HostFixture(bool verified = true) {
    host.Link().CreateSessionPeer(Json::array(), false);
    control = std::make_shared<FakeDataChannel>("control", false);
    connections->back()->FireDataChannel(control);
    control->SetOpen(true);
    host.Link().E2e().peerVerified = verified;
  }
  std::string Deliver(std::string_view text) {
    return Captured([&] { control->Deliver(text, false); });
  }
  StreamRequests& Requests() { return host.Requests(); }

  testing::RecordingSignals signals;
  testing::RecordingUi ui;
  std::shared_ptr<FakeConnections> connections = std::make_shared<FakeConnections>();
  HostSession host{signals, ui, testing::FakePeerBackend(connections),
                   VerifySettings{std::make_shared<testing::ManualTimer>(), kVerifyTimeout}};
  std::shared_ptr<FakeDataChannel> control;
};

TEST(HostSession, RequestsAreTakenOnlyOnceVerified) {
  HostFixture f(/*verified=*/false);
  f.host.SetPublishedMonitorCount(2);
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
  auto& s = f.Requests();
  const char* logs[] = {
      "[host] viewer cannot show the video, fallback level 1 (software encoder)\n",
      "[host] viewer cannot show the video, fallback level 2 (CPU conversion)\n",
      "[host] viewer cannot show the video, fallback level 3 (GDI capture)\n",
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
    f.host.SetPublishedMonitorCount(2);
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
  f.host.ReportToViewer("a");
  f.host.ClearReportedProblem();
  f.host.ReportToViewer("a");
  EXPECT_EQ(f.control->SentTexts().size(), 4u);
}

TEST(HostSession, EndingTheSessionResetsItsState) {
  HostFixture f;
  const std::array<uint8_t, 32> key{};
  f.host.Link().SetE2eContext(key, "00", "11");
  f.host.Link().E2e().peerVerified = true;
  f.Requests().stillSupport = true;
  f.host.Link().State().SetPathStatus("DIRECT");
  const uint32_t epoch = f.host.Link().State().sessionEpoch;
  f.host.EndSession();
  EXPECT_EQ(f.host.Link().State().sessionEpoch.load(), epoch + 1);
  EXPECT_FALSE(f.Requests().stillSupport);
  EXPECT_FALSE(f.host.Link().PeerVerified());
  EXPECT_EQ(f.host.Link().E2e().SafetyCode(), "");
  EXPECT_EQ(f.host.Link().State().PathStatus(), "connecting");
  EXPECT_FALSE(f.host.Link().State().Control());
}

}  // namespace
}  // namespace morvanta
