// The viewer session on fake connections: what the host's verified control
// messages do to the viewer's picture of the host.
#include "viewer/viewer_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/session_fixture.h"

namespace morvanta {
namespace {

using testing::FakeConnections;
using testing::FakeDataChannel;

using ViewerFixture = testing::ViewerSessionFixture;

// A 400-character host error is cut to its first 300 characters in the log line, in the stored
// problem and in the one UI report; an empty "err:" afterwards clears the stored problem, logs
// nothing and adds no second report.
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
  // The log line counts the entries of "list" and repeats "cur", so two entries with cur 1 read as
  // "2, showing 1".
  EXPECT_EQ(f.Deliver(list), "[viewer] host monitors: 2, showing 1\n");
  auto monitors = f.viewer.Host().HostMonitors();
  EXPECT_EQ(monitors.list.size(), 2u);
  EXPECT_EQ(monitors.current, 1);
  EXPECT_EQ(monitors.list[1]["name"], "B");

  // Not usable: nothing changes.
  for (const char* bad : {"mons:{", "mons:[1,2]", "mons:7"}) {
    EXPECT_EQ(f.Deliver(bad), "") << bad;
  }
  // The two-entry list from the first message is still in place after the three rejected ones.
  EXPECT_EQ(f.viewer.Host().HostMonitors().list.size(), 2u);

  // An object with "cur" and no "list" is still accepted and replaces the stored list with an
  // empty JSON array.
  EXPECT_EQ(f.Deliver("mons:{\"cur\":0}"), "[viewer] host monitors: 0, showing 0\n");
  EXPECT_EQ(f.viewer.Host().HostMonitors().list, Json::array());
}

}  // namespace
}  // namespace morvanta
