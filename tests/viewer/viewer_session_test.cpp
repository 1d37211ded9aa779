// The viewer session on fake connections: what the host's verified control
// messages do to the viewer's picture of the host.
#include "viewer/viewer_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/fake_rtc.h"
#include "support/fake_session_ports.h"
#include "support/manual_timer.h"
#include "support/log_capture.h"

namespace morvanta {
namespace {

using testing::FakeConnections;
using testing::FakeDataChannel;

// A viewer session whose control channel exists, is open and is verified.
struct ViewerFixture {
  ViewerFixture() {
    viewer.Link().CreateSessionPeer(Json::array(), false);
    control = connections->back()->Created("control");
    control->SetOpen(true);
    viewer.Link().E2e().peerVerified = true;
  }
  std::string Deliver(std::string_view text) {
    morvanta::testing::LogCapture log;
    control->Deliver(text, false);
    return log.Text();
  }

  testing::RecordingSignals signals;
  testing::RecordingUi ui;
  std::shared_ptr<FakeConnections> connections = std::make_shared<FakeConnections>();
  ViewerSession viewer{signals, ui, testing::FakePeerBackend(connections),
                       VerifySettings{std::make_shared<testing::ManualTimer>(), kVerifyTimeout}};
  std::shared_ptr<FakeDataChannel> control;
};

TEST(ViewerSession, KeepsTheHostProblem) {
  ViewerFixture f;
  const std::string long400(400, 'p');
  EXPECT_EQ(f.Deliver("err:" + long400), "[viewer] host error: " + long400.substr(0, 300) + "\n");
  EXPECT_EQ(f.viewer.Host().HostProblem(), long400.substr(0, 300));
  EXPECT_EQ(f.ui.Reports(), std::vector<std::string>{"host: " + long400.substr(0, 300)});

  EXPECT_EQ(f.Deliver("err:"), "");
  EXPECT_EQ(f.viewer.Host().HostProblem(), "");
  EXPECT_EQ(f.ui.Reports().size(), 1u);
}

TEST(ViewerSession, TakesTheHostMonitorList) {
  ViewerFixture f;
  const std::string list =
      R"(mons:{"cur":1,"list":[{"h":1080,"i":0,"name":"A","primary":true,"w":1920,"x":0,"y":0},)"
      R"({"h":768,"i":1,"name":"B","primary":false,"w":1024,"x":1920,"y":0}]})";
  EXPECT_EQ(f.Deliver(list), "[viewer] host monitors: 2, showing 1\n");
  auto monitors = f.viewer.Host().HostMonitors();
  EXPECT_EQ(monitors.list.size(), 2u);
  EXPECT_EQ(monitors.current, 1);
  EXPECT_EQ(monitors.list[1]["name"], "B");

  // Not usable: nothing changes.
  for (const char* bad : {"mons:{", "mons:[1,2]", "mons:7"}) {
    EXPECT_EQ(f.Deliver(bad), "") << bad;
  }
  EXPECT_EQ(f.viewer.Host().HostMonitors().list.size(), 2u);

  EXPECT_EQ(f.Deliver("mons:{\"cur\":0}"), "[viewer] host monitors: 0, showing 0\n");
  EXPECT_EQ(f.viewer.Host().HostMonitors().list, Json::array());
}

}  // namespace
}  // namespace morvanta
