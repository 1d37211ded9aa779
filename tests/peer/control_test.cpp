// The control channel: what is handled before and after verification in each
// role, how each role's dispatcher parses its messages, the senders' rules,
// and the viewer's video channel gate.
#include <gtest/gtest.h>

#include <string>

#include "core/bytes.h"
#include "link_harness.h"
#include "peer/control_dispatch.h"
#include "peer/control_writer.h"
#include "peer/session_link.h"
#include "support/log_capture.h"

namespace morvanta {
namespace {

using testing::FakeDataChannel;
using testing::LinkUnderTest;
using testing::Recorder;
using testing::CapturedLog;

// A link whose control channel exists and is open; verified unless told.
struct ControlFixture {
  // Creates the session peer with an empty server list, then obtains the control channel the way
  // each role does: the viewer's link creates it, while the host receives it from the peer
  // connection. The channel is opened after it is attached, and verification is set directly
  // rather than earned through a proof exchange.
  explicit ControlFixture(Role role, bool verified = true) : t(role) {
    t.link->CreateSessionPeer(Json::array(), false);
    if (role == Role::Viewer) {
      control = t.Pc()->Created("control");
      control->SetOpen(true);
    } else {
      control = std::make_shared<FakeDataChannel>("control", false);
      t.Pc()->FireDataChannel(control);
      control->SetOpen(true);
    }
    t.link->E2e().peerVerified = verified;
  }
  // Delivers one message and returns what was logged meanwhile. Empty means it was handled or
  // dropped silently; "[dc] recv: ..." means it reached no handler.
  std::string Deliver(std::string_view text, bool binary = false) {
    return CapturedLog([&] { control->Deliver(text, binary); });
  }
  // Every handler call of either role so far.
  int HandlerCalls() const {
    // Reads the recorder's counters and lists under its mutex.
    std::lock_guard<std::mutex> lock(t.rec->mutex);
    return t.rec->keyFrameRequests + t.rec->decodeFailures + t.rec->stillSupports +
           static_cast<int>(t.rec->monitorRequests.size() + t.rec->hostProblems.size() + t.rec->hostMonitors.size());
  }

  LinkUnderTest t;
  std::shared_ptr<FakeDataChannel> control;
};

TEST(ControlDispatch, NothingButProofsBeforeVerification) {
  for (Role role : {Role::Host, Role::Viewer}) {
    ControlFixture f(role, /*verified=*/false);
    // Before verification, valid commands of both roles and unknown text are all dropped silently.
    for (const char* text : {"key", "decfail", "caps:still", "mon:1", "err:x", "mons:{\"cur\":1}", "hello"}) {
      EXPECT_EQ(f.Deliver(text), "") << text;
    }
    EXPECT_EQ(f.HandlerCalls(), 0);
    // Nothing may end the session or quit either.
    EXPECT_EQ(f.t.rec->sessionEndPosts.load() + f.t.rec->quits.load(), 0);
  }
}

TEST(ControlDispatch, BinaryAndOversizedMessagesAreIgnored) {
  ControlFixture f(Role::Host);
  // A binary message is ignored even when its text is a valid command.
  EXPECT_EQ(f.Deliver("key", /*binary=*/true), "");
  EXPECT_EQ(f.t.rec->keyFrameRequests.load(), 0);
  // The size limit is 65536 inclusive: one more byte is dropped silently, while exactly 65536
  // reaches the unhandled-message log.
  EXPECT_EQ(f.Deliver(std::string(65537, 'a')), "");
  const std::string longest(65536, 'a');
  EXPECT_EQ(f.Deliver(longest), "[dc] recv: " + longest + "\n");
}

TEST(ControlDispatch, KeyIsAKeyFrameRequestOnTheHostAndNothingInTheViewer) {
  ControlFixture host(Role::Host);
  EXPECT_EQ(host.Deliver("key"), "");
  EXPECT_EQ(host.t.rec->keyFrameRequests.load(), 1);
  ControlFixture viewer(Role::Viewer);
  // The viewer drops "key" without even logging it, unlike the other host-bound commands below.
  EXPECT_EQ(viewer.Deliver("key"), "");
  EXPECT_EQ(viewer.HandlerCalls(), 0);
}

TEST(ControlDispatch, EachRoleHandlesOnlyItsOwnMessages) {
  ControlFixture viewer(Role::Viewer);
  // A command meant for the other role is logged as received and reaches no handler.
  EXPECT_EQ(viewer.Deliver("decfail"), "[dc] recv: decfail\n");
  EXPECT_EQ(viewer.Deliver("caps:still"), "[dc] recv: caps:still\n");
  EXPECT_EQ(viewer.Deliver("mon:1"), "[dc] recv: mon:1\n");
  EXPECT_EQ(viewer.HandlerCalls(), 0);
  ControlFixture host(Role::Host);
  EXPECT_EQ(host.Deliver("err:boom"), "[dc] recv: err:boom\n");
  EXPECT_EQ(host.Deliver("mons:{}"), "[dc] recv: mons:{}\n");
  EXPECT_EQ(host.Deliver("auth:00"), "[dc] recv: auth:00\n");  // a repeated proof after verification
  EXPECT_EQ(host.HandlerCalls(), 0);
}

TEST(ControlDispatch, HostRequestsReachTheHandler) {
  ControlFixture f(Role::Host);
  EXPECT_EQ(f.Deliver("decfail"), "");
  EXPECT_EQ(f.Deliver("caps:still"), "");
  // Matching is on the exact text, so a suffix makes "caps:still" unknown.
  EXPECT_EQ(f.Deliver("caps:stillx"), "[dc] recv: caps:stillx\n");
  EXPECT_EQ(f.t.rec->decodeFailures.load(), 1);
  EXPECT_EQ(f.t.rec->stillSupports.load(), 1);
}

TEST(ControlDispatch, MonitorIndexIsReadTheWayAtolReadsIt) {
  struct Case {
    const char* text;
    int64_t index;
  };
  // The index follows atol. Leading whitespace and a sign are allowed, and reading stops at the
  // first non-digit. No digits give 0, and an out-of-range value gives INT64_MAX.
  const Case cases[] = {
      {"mon:1", 1},       {"mon:0", 0},         {"mon:2", 2},   {"mon:-1", -1},
      {"mon:", 0},        {"mon:abc", 0},       {"mon:  +1x", 1}, {"mon:\t1 2", 1},
      {"mon:99999999999999999999", INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh fixture per case, so each case leaves exactly one recorded index.
    ControlFixture f(Role::Host);
    EXPECT_EQ(f.Deliver(c.text), "");
    EXPECT_EQ(f.t.rec->monitorRequests, std::vector<int64_t>{c.index});
  }
}

TEST(ControlDispatch, ViewerProblemTextIsCutTo300Bytes) {
  ControlFixture f(Role::Viewer);
  const std::string long400(400, 'p');
  // Text after "err:" is cut to its first 300 bytes. An empty text is still reported, as an empty
  // string.
  f.Deliver("err:" + long400);
  f.Deliver("err:");
  EXPECT_EQ(f.t.rec->hostProblems, (std::vector<std::string>{long400.substr(0, 300), ""}));
}

TEST(ControlDispatch, ViewerMonitorListIsParsedWithoutExceptions) {
  ControlFixture f(Role::Viewer);
  // Each report is recorded as the list paired with the current index.
  const std::string list =
      R"(mons:{"cur":1,"list":[{"h":1080,"i":0,"name":"A","primary":true,"w":1920,"x":0,"y":0},)"
      R"({"h":768,"i":1,"name":"B","primary":false,"w":1024,"x":1920,"y":0}]})";
  f.Deliver(list);
  ASSERT_EQ(f.t.rec->hostMonitors.size(), 1u);
  EXPECT_EQ(f.t.rec->hostMonitors[0].first.size(), 2u);
  EXPECT_EQ(f.t.rec->hostMonitors[0].first[1]["name"], "B");
  EXPECT_EQ(f.t.rec->hostMonitors[0].second, 1);

  // Not usable: nothing changes.
  for (const char* bad : {"mons:{", "mons:[1,2]", "mons:7"}) {
    EXPECT_EQ(f.Deliver(bad), "") << bad;
  }
  EXPECT_EQ(f.t.rec->hostMonitors.size(), 1u);

  // Objects with missing fields or wrong types still reach the handler, with an empty list and
  // index 0.
  f.Deliver(R"(mons:{"cur":0})");
  f.Deliver(R"(mons:{"cur":"x","list":{"a":1}})");
  ASSERT_EQ(f.t.rec->hostMonitors.size(), 3u);
  EXPECT_EQ(f.t.rec->hostMonitors[1].first, Json::array());
  EXPECT_EQ(f.t.rec->hostMonitors[1].second, 0);
  EXPECT_EQ(f.t.rec->hostMonitors[2].first, Json::array());
  EXPECT_EQ(f.t.rec->hostMonitors[2].second, 0);
}

TEST(ControlDispatch, DispatchersWorkWithoutALink) {
  // The dispatchers need only a handler, here a recorder, not a link or channel.
  Recorder host(Role::Host), viewer(Role::Viewer);
  DispatchHostControl("mon:3", host);
  DispatchViewerControl("err:x", viewer);
  EXPECT_EQ(host.monitorRequests, std::vector<int64_t>{3});
  EXPECT_EQ(viewer.hostProblems, std::vector<std::string>{"x"});
}

// Each role's writer says what the other role's dispatcher reads.
TEST(ControlSenders, WritersSpeakTheDispatchersVocabulary) {
  // A control output that always reports itself open and keeps the last text sent, so each
  // writer's output can be fed straight to the other role's dispatcher.
  struct Capture final : ControlOutput {
    bool ControlOpen() const override { return true; }
    bool SendControl(std::string_view text) override {
      last = std::string(text);
      return true;
    }
    std::string last;
  } out;
  Recorder host(Role::Host), viewer(Role::Viewer);
  ViewerControlWriter toHost(out);
  HostControlWriter toViewer(out);

  ASSERT_TRUE(toHost.RequestKeyFrame());
  DispatchHostControl(out.last, host);
  ASSERT_TRUE(toHost.ReportDecodeFailure());
  DispatchHostControl(out.last, host);
  ASSERT_TRUE(toHost.AnnounceStillSupport());
  DispatchHostControl(out.last, host);
  ASSERT_TRUE(toHost.SelectMonitor(2));
  DispatchHostControl(out.last, host);
  // Each viewer request reaches the host handler exactly once, with the monitor index intact.
  EXPECT_EQ(host.keyFrameRequests, 1);
  EXPECT_EQ(host.decodeFailures, 1);
  EXPECT_EQ(host.stillSupports, 1);
  EXPECT_EQ(host.monitorRequests, std::vector<int64_t>{2});

  ASSERT_TRUE(toViewer.ReportProblem("no screen"));
  DispatchViewerControl(out.last, viewer);
  const Json list = Json::array({Json{{"i", 0}}});
  ASSERT_TRUE(toViewer.PublishMonitors(Json{{"cur", 0}, {"list", list}}));
  DispatchViewerControl(out.last, viewer);
  EXPECT_EQ(viewer.hostProblems, std::vector<std::string>{"no screen"});
  ASSERT_EQ(viewer.hostMonitors.size(), 1u);
  EXPECT_EQ(viewer.hostMonitors[0].first, list);
}

TEST(ControlSenders, KeyIsSentOnceWhileOutstanding) {
  ControlFixture f(Role::Viewer);
  // A key-frame request stays outstanding after it is sent. Repeats return false and send nothing
  // until KeyFrameArrived clears it.
  EXPECT_TRUE(f.t.link->ViewerWriter().RequestKeyFrame());
  EXPECT_FALSE(f.t.link->ViewerWriter().RequestKeyFrame());
  EXPECT_FALSE(f.t.link->ViewerWriter().RequestKeyFrame());
  EXPECT_EQ(f.control->SentTexts(), std::vector<std::string>{"key"});
  f.t.link->ViewerWriter().KeyFrameArrived();  // the decoder produced a picture
  EXPECT_TRUE(f.t.link->ViewerWriter().RequestKeyFrame());
  EXPECT_EQ(f.control->SentTexts().size(), 2u);
}

TEST(ControlSenders, NothingIsQueuedWhileTheChannelIsClosed) {
  ControlFixture f(Role::Viewer);
  f.control->SetOpen(false);
  // A closed channel refuses the request, and the refusal does not leave a request outstanding.
  EXPECT_FALSE(f.t.link->ViewerWriter().RequestKeyFrame());
  EXPECT_FALSE(f.t.link->ViewerWriter().KeyFrameOutstanding());
  EXPECT_FALSE(f.t.link->ViewerWriter().SelectMonitor(1));
  f.control->SetOpen(true);
  EXPECT_TRUE(f.t.link->ViewerWriter().SelectMonitor(1));
  // A negative monitor index is refused even with the channel open, so only "mon:1" is sent.
  EXPECT_FALSE(f.t.link->ViewerWriter().SelectMonitor(-1));
  EXPECT_EQ(f.control->SentTexts(), std::vector<std::string>{"mon:1"});
}

TEST(ControlSenders, ARefusedKeyRequestIsNotLeftOutstanding) {
  ControlFixture f(Role::Viewer);
  // A send the channel refuses must not leave the request outstanding either, or the next request
  // would be suppressed.
  f.control->refuseSends = true;
  EXPECT_FALSE(f.t.link->ViewerWriter().RequestKeyFrame());
  EXPECT_FALSE(f.t.link->ViewerWriter().KeyFrameOutstanding());
  f.control->refuseSends = false;
  EXPECT_TRUE(f.t.link->ViewerWriter().RequestKeyFrame());
}

TEST(VideoChannel, IgnoredUntilVerifiedThenReassembled) {
  ControlFixture f(Role::Viewer, /*verified=*/false);
  auto video = f.t.Pc()->Created("video");
  std::vector<uint8_t> payload(100, 7);
  std::vector<std::string> chunks;
  ForEachFrameChunk(payload, 42, kFrameStart, [&](std::string_view c) {
    chunks.emplace_back(c);
    return true;
  });
  // Before verification, a binary frame chunk produces nothing.
  video->Deliver(chunks[0], true);
  EXPECT_TRUE(f.t.rec->videoUnits.empty());

  f.t.link->E2e().peerVerified = true;
  video->Deliver(chunks[0], false);  // text is not video
  EXPECT_TRUE(f.t.rec->videoUnits.empty());
  video->Deliver(chunks[0], true);
  ASSERT_EQ(f.t.rec->videoUnits.size(), 1u);
  EXPECT_EQ(f.t.rec->videoUnits[0].timestamp, 42);
  EXPECT_EQ(f.t.rec->videoUnits[0].payload, payload);

  // A refused frame asks for a key frame, once while outstanding.
  std::string huge(13, '\0');
  // Thirteen zero bytes with only the announced total set, one over the frame limit, form a frame
  // start the reassembler refuses.
  WriteLE32(reinterpret_cast<uint8_t*>(huge.data()) + 9, kMaxFrameTotal + 1);
  video->Deliver(huge, true);
  video->Deliver(huge, true);
  // Two refusals produce one "key", because the first request is still outstanding when the second
  // comes.
  EXPECT_EQ(f.control->SentTexts(), std::vector<std::string>{"key"});
}

}  // namespace
}  // namespace morvanta
