// The control channel: what is handled before and after verification in each
// role, the senders' rules, and the viewer's video channel gate.
#include <gtest/gtest.h>

#include <string>

#include "core/bytes.h"
#include "link_harness.h"
#include "peer/session_link.h"

namespace morvanta {
namespace {

using testing::FakeDataChannel;
using testing::LinkUnderTest;

std::string Captured(const std::function<void()>& run) {
  ::testing::internal::CaptureStdout();
  run();
  return ::testing::internal::GetCapturedStdout();
}

// A link whose control channel exists and is open; verified unless told.
struct ControlFixture {
  explicit ControlFixture(PeerRole role, bool verified = true) : t(role) {
    t.link->CreateSessionPeer(Json::array(), false);
    if (role == PeerRole::Viewer) {
      control = t.Pc()->Created("control");
      control->SetOpen(true);
    } else {
      control = std::make_shared<FakeDataChannel>("control", false);
      t.Pc()->FireDataChannel(control);
      control->SetOpen(true);
    }
    t.link->E2e().peerVerified = verified;
  }
  std::string Deliver(std::string_view text, bool binary = false) {
    return Captured([&] { control->Deliver(text, binary); });
  }

  LinkUnderTest t;
  std::shared_ptr<FakeDataChannel> control;
};

TEST(ControlDispatch, NothingButProofsBeforeVerification) {
  for (PeerRole role : {PeerRole::Host, PeerRole::Viewer}) {
    ControlFixture f(role, /*verified=*/false);
    for (const char* text : {"key", "decfail", "caps:still", "mon:1", "err:x", "mons:{\"cur\":1}", "hello"}) {
      EXPECT_EQ(f.Deliver(text), "") << text;
    }
    EXPECT_FALSE(f.t.link->Stream().keyFrame);
    EXPECT_FALSE(f.t.link->Stream().stillSupport);
    EXPECT_EQ(f.t.link->Stream().fallbackLevel.load(), 0);
    EXPECT_EQ(f.t.link->Stream().requestedMonitor.load(), 0);
    EXPECT_EQ(f.t.link->Host().HostProblem(), "");
    EXPECT_EQ(f.t.rec->sessionEndPosts.load() + f.t.rec->quits.load(), 0);
  }
}

TEST(ControlDispatch, BinaryAndOversizedMessagesAreIgnored) {
  ControlFixture f(PeerRole::Host);
  EXPECT_EQ(f.Deliver("key", /*binary=*/true), "");
  EXPECT_FALSE(f.t.link->Stream().keyFrame);
  EXPECT_EQ(f.Deliver(std::string(65537, 'a')), "");
  const std::string longest(65536, 'a');
  EXPECT_EQ(f.Deliver(longest), "[dc] recv: " + longest + "\n");
}

TEST(ControlDispatch, KeySetsTheKeyFrameRequestInBothRoles) {
  for (PeerRole role : {PeerRole::Host, PeerRole::Viewer}) {
    ControlFixture f(role);
    EXPECT_EQ(f.Deliver("key"), "");
    EXPECT_TRUE(f.t.link->Stream().keyFrame);
  }
}

TEST(ControlDispatch, HostRequestsAreOnlyHandledOnTheHost) {
  ControlFixture viewer(PeerRole::Viewer);
  EXPECT_EQ(viewer.Deliver("decfail"), "[dc] recv: decfail\n");
  EXPECT_EQ(viewer.Deliver("caps:still"), "[dc] recv: caps:still\n");
  EXPECT_EQ(viewer.Deliver("mon:1"), "[dc] recv: mon:1\n");
  ControlFixture host(PeerRole::Host);
  EXPECT_EQ(host.Deliver("err:boom"), "[dc] recv: err:boom\n");
  EXPECT_EQ(host.Deliver("mons:{}"), "[dc] recv: mons:{}\n");
  EXPECT_EQ(host.Deliver("auth:00"), "[dc] recv: auth:00\n");  // a repeated proof after verification
}

TEST(ControlDispatch, DecfailRaisesTheFallbackLevelUpToThree) {
  ControlFixture f(PeerRole::Host);
  auto& s = f.t.link->Stream();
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

TEST(ControlDispatch, CapsStillTurnsOnStillSupport) {
  ControlFixture f(PeerRole::Host);
  EXPECT_EQ(f.Deliver("caps:still"), "[host] viewer supports lossless stills\n");
  EXPECT_TRUE(f.t.link->Stream().stillSupport);
  EXPECT_TRUE(f.t.link->Stream().keyFrame);
}

TEST(ControlDispatch, MonitorRequestsAreCheckedAgainstThePublishedList) {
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
    ControlFixture f(PeerRole::Host);
    f.t.rec->monitorCount = 2;
    f.t.link->Stream().requestedMonitor = 5;
    const std::string log = f.Deliver(c.text);
    if (c.taken < 0) {
      EXPECT_EQ(log, "");
      EXPECT_EQ(f.t.link->Stream().requestedMonitor.load(), 5);
      EXPECT_FALSE(f.t.link->Stream().keyFrame);
    } else {
      EXPECT_EQ(log, "[host] viewer requested monitor " + std::to_string(c.taken) + "\n");
      EXPECT_EQ(f.t.link->Stream().requestedMonitor.load(), c.taken);
      EXPECT_TRUE(f.t.link->Stream().keyFrame);
    }
  }
}

TEST(ControlDispatch, ViewerKeepsTheHostProblem) {
  ControlFixture f(PeerRole::Viewer);
  const std::string long400(400, 'p');
  EXPECT_EQ(f.Deliver("err:" + long400), "[viewer] host error: " + long400.substr(0, 300) + "\n");
  EXPECT_EQ(f.t.link->Host().HostProblem(), long400.substr(0, 300));
  EXPECT_EQ(f.t.rec->Reports(), std::vector<std::string>{"host: " + long400.substr(0, 300)});
  EXPECT_EQ(f.t.rec->viewerRepaints.load(), 1);

  EXPECT_EQ(f.Deliver("err:"), "");
  EXPECT_EQ(f.t.link->Host().HostProblem(), "");
  EXPECT_EQ(f.t.rec->Reports().size(), 1u);
  EXPECT_EQ(f.t.rec->viewerRepaints.load(), 2);
}

TEST(ControlDispatch, ViewerTakesTheHostMonitorList) {
  ControlFixture f(PeerRole::Viewer);
  const std::string list =
      R"(mons:{"cur":1,"list":[{"h":1080,"i":0,"name":"A","primary":true,"w":1920,"x":0,"y":0},)"
      R"({"h":768,"i":1,"name":"B","primary":false,"w":1024,"x":1920,"y":0}]})";
  EXPECT_EQ(f.Deliver(list), "[viewer] host monitors: 2, showing 1\n");
  auto monitors = f.t.link->Host().HostMonitors();
  EXPECT_EQ(monitors.list.size(), 2u);
  EXPECT_EQ(monitors.current, 1);
  EXPECT_EQ(monitors.list[1]["name"], "B");
  EXPECT_EQ(f.t.rec->monitorChanges.load(), 1);

  // Not usable: nothing changes.
  for (const char* bad : {"mons:{", "mons:[1,2]", "mons:7"}) {
    EXPECT_EQ(f.Deliver(bad), "") << bad;
  }
  EXPECT_EQ(f.t.link->Host().HostMonitors().list.size(), 2u);
  EXPECT_EQ(f.t.rec->monitorChanges.load(), 1);

  EXPECT_EQ(f.Deliver("mons:{\"cur\":0}"), "[viewer] host monitors: 0, showing 0\n");
  EXPECT_EQ(f.t.link->Host().HostMonitors().list, Json::array());
}

TEST(ControlSenders, KeyIsSentOnceWhileOutstanding) {
  ControlFixture f(PeerRole::Viewer);
  EXPECT_TRUE(f.t.link->RequestKeyFrame());
  EXPECT_FALSE(f.t.link->RequestKeyFrame());
  EXPECT_FALSE(f.t.link->RequestKeyFrame());
  EXPECT_EQ(f.control->SentTexts(), std::vector<std::string>{"key"});
  f.t.link->Host().keyRequested = false;  // the decoder produced a picture
  EXPECT_TRUE(f.t.link->RequestKeyFrame());
  EXPECT_EQ(f.control->SentTexts().size(), 2u);
}

TEST(ControlSenders, NothingIsQueuedWhileTheChannelIsClosed) {
  ControlFixture f(PeerRole::Viewer);
  f.control->SetOpen(false);
  EXPECT_FALSE(f.t.link->RequestKeyFrame());
  EXPECT_FALSE(f.t.link->Host().keyRequested);
  EXPECT_FALSE(f.t.link->SelectHostMonitor(1));
  f.control->SetOpen(true);
  EXPECT_TRUE(f.t.link->SelectHostMonitor(1));
  EXPECT_FALSE(f.t.link->SelectHostMonitor(-1));
  EXPECT_EQ(f.control->SentTexts(), std::vector<std::string>{"mon:1"});
}

TEST(ControlSenders, ARefusedKeyRequestIsNotLeftOutstanding) {
  ControlFixture f(PeerRole::Viewer);
  f.control->refuseSends = true;
  EXPECT_FALSE(f.t.link->RequestKeyFrame());
  EXPECT_FALSE(f.t.link->Host().keyRequested);
  f.control->refuseSends = false;
  EXPECT_TRUE(f.t.link->RequestKeyFrame());
}

TEST(ControlSenders, ReportToViewerSendsOnlyChanges) {
  ControlFixture f(PeerRole::Host);
  EXPECT_EQ(Captured([&] { f.t.link->ReportToViewer("host screen not available: x"); }),
            "[host] reported to viewer: host screen not available: x\n");
  f.t.link->ReportToViewer("host screen not available: x");
  EXPECT_EQ(Captured([&] { f.t.link->ReportToViewer(""); }), "");
  f.t.link->ReportToViewer("");
  EXPECT_EQ(f.control->SentTexts(), (std::vector<std::string>{"err:host screen not available: x", "err:"}));
  f.t.link->ReportToViewer("a");
  f.t.link->ClearReportedProblem();
  f.t.link->ReportToViewer("a");
  EXPECT_EQ(f.control->SentTexts().size(), 4u);
}

TEST(VideoChannel, IgnoredUntilVerifiedThenReassembled) {
  ControlFixture f(PeerRole::Viewer, /*verified=*/false);
  auto video = f.t.Pc()->Created("video");
  std::vector<uint8_t> payload(100, 7);
  std::vector<std::string> chunks;
  ForEachFrameChunk(payload, 42, kFrameStart, [&](std::string_view c) {
    chunks.emplace_back(c);
    return true;
  });
  video->Deliver(chunks[0], true);
  EXPECT_TRUE(f.t.rec->decodeItems.empty());

  f.t.link->E2e().peerVerified = true;
  video->Deliver(chunks[0], false);  // text is not video
  EXPECT_TRUE(f.t.rec->decodeItems.empty());
  video->Deliver(chunks[0], true);
  ASSERT_EQ(f.t.rec->decodeItems.size(), 1u);
  EXPECT_EQ(f.t.rec->decodeItems[0].timestamp, 42);
  EXPECT_EQ(f.t.rec->decodeItems[0].payload, payload);

  // A refused frame asks for a key frame, once while outstanding.
  std::string huge(13, '\0');
  WriteLE32(reinterpret_cast<uint8_t*>(huge.data()) + 9, kMaxFrameTotal + 1);
  video->Deliver(huge, true);
  video->Deliver(huge, true);
  EXPECT_EQ(f.control->SentTexts(), std::vector<std::string>{"key"});
}

}  // namespace
}  // namespace morvanta
