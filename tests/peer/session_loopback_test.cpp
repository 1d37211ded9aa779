// The session link over real connections on loopback: channels, verification
// and its failures, large payloads on the video channel.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "loopback_harness.h"
#include "net/messages.h"
#include "peer/session_link.h"
#include "rtc_test_util.h"
#include "support/log_capture.h"

namespace morvanta {
namespace {

using namespace std::chrono_literals;
using testing::Endpoint;
using testing::Key;
using testing::kNh;
using testing::kNv;
using testing::LinkReceiver;
using testing::Loopback;
using testing::LoopbackBackend;
using testing::MakeLink;
using testing::SignalPump;
using testing::WaitFor;
using testing::LogCapture;

// Sends one payload's chunks on `channel`, waiting while the channel holds
// more than 4 MB (the adapter refuses what would overflow its queue).
bool SendPaced(rtc::DataChannel& channel, const std::function<bool(const ChunkSink&)>& produce, size_t* chunks) {
  // The 30-second deadline caps only the waiting: once it passes, chunks are sent at once,
  // whatever is buffered.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  return produce([&](std::string_view chunk) {
    // The wait is checked before every chunk, so the buffer can hold up to 4,000,000 bytes plus
    // one chunk.
    while (channel.bufferedAmount() > 4000000 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    // The count is taken before the send, so a chunk whose send fails is still counted.
    ++*chunks;
    // The first failed send returns false to `produce`, and the caller gets `produce`'s result.
    return channel.send(chunk, true);
  });
}

// Deterministic bytes make a payload comparable after transfer, and each seed gives different
// contents. The `i >> 12` term changes the pattern every 4096 bytes. For example, seed 1 gives 1
// at i=0, and the cast wraps 132 at i=1 to a single byte.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 12));
  return v;
}

TEST(Loopback, ChannelsArriveAndBothSidesVerifyWithTheSameCode) {
  Loopback lb;
  lb.Connect();
  ASSERT_TRUE(lb.BothVerified());
  // `Objects()` is read from the host side, and all four channels must exist before their labels
  // are compared.
  auto objects = lb.host.link->State().Objects();
  ASSERT_TRUE(objects.control && objects.video && objects.input && objects.clip);
  EXPECT_EQ(objects.control->label(), "control");
  EXPECT_EQ(objects.video->label(), "video");
  EXPECT_EQ(objects.input->label(), "input");
  EXPECT_EQ(objects.clip->label(), "clip");
  // Both ends must derive the same safety code, because each holds the same key and nonces.
  EXPECT_EQ(lb.host.link->E2e().SafetyCode(), "595 388");
  EXPECT_EQ(lb.viewer.link->E2e().SafetyCode(), "595 388");
  EXPECT_TRUE(WaitFor([&] { return lb.viewer.link->State().InputOpen(); }));
  // The viewer announced still support once verified.
  EXPECT_TRUE(WaitFor([&] { return lb.host.rec->stillSupports.load() == 1; }));
  // Neither end used a relay on loopback, so both report a direct path.
  EXPECT_EQ(lb.host.link->State().PathStatus(), "DIRECT");
  EXPECT_EQ(lb.viewer.link->State().PathStatus(), "DIRECT");
  EXPECT_GE(lb.host.rec->streamingStarts.load(), 1);
  EXPECT_EQ(lb.host.rec->sessionEndPosts.load(), 0);
  EXPECT_EQ(lb.viewer.rec->quits.load(), 0);
}

TEST(Loopback, ADifferentPasswordEndsBothSidesWithCodeOne) {
  Loopback lb;
  // The arguments give the two ends different passwords, so verification fails instead of
  // succeeding.
  lb.Connect(0, 1);
  // Each end reports the failure on its own, and the host's end post and the viewer's quit are
  // awaited separately.
  ASSERT_TRUE(WaitFor([&] { return lb.host.rec->sessionEndPosts.load() == 1; }, 10000ms));
  ASSERT_TRUE(WaitFor([&] { return lb.viewer.rec->quits.load() == 1; }, 10000ms));
  EXPECT_EQ(lb.host.link->State().ExitCode(), 1);
  EXPECT_EQ(lb.viewer.link->State().ExitCode(), 1);
  EXPECT_FALSE(lb.host.link->PeerVerified());
  EXPECT_FALSE(lb.viewer.link->PeerVerified());
}

TEST(Loopback, FramesAndStillsCrossTheVideoChannelIntact) {
  Loopback lb;
  lb.Connect();
  ASSERT_TRUE(lb.BothVerified());
  auto video = lb.host.link->State().Video();
  ASSERT_TRUE(video);
  ASSERT_TRUE(WaitFor([&] { return video->isOpen(); }));

  // The 7 MB frame and 20 MB still are far bigger than one chunk, so both exercise reassembly
  // across many chunks.
  const auto frame = Pattern(7 * 1000 * 1000, 1);
  const auto still = Pattern(20 * 1000 * 1000, 2);
  size_t frameChunks = 0, stillChunks = 0;
  // The frame's timestamp is 77, and the receiver must report that value.
  ASSERT_TRUE(SendPaced(*video, [&](const ChunkSink& s) { return ForEachFrameChunk(frame, 77, kFrameStart, s); },
                        &frameChunks));
  ASSERT_TRUE(SendPaced(*video, [&](const ChunkSink& s) { return ForEachStillChunk(still, 3000, 2000, 24000000, s); },
                        &stillChunks));
  // The expected counts are the ceiling of size over 60000: the frame gives 117 and the still
  // gives 334.
  EXPECT_EQ(frameChunks, (frame.size() + 59999) / 60000);
  EXPECT_EQ(stillChunks, (still.size() + 59999) / 60000);

  // The count reaches 2 only when both units have been fully reassembled on the viewer.
  ASSERT_TRUE(WaitFor([&] { return lb.viewer.rec->VideoUnitCount() == 2; }, 30000ms));
  // The lock stops the receiver's callback from changing `videoUnits` while the units are
  // inspected.
  std::lock_guard<std::mutex> lock(lb.viewer.rec->mutex);
  const auto& items = lb.viewer.rec->videoUnits;
  EXPECT_EQ(items[0].kind, VideoKind::Frame);
  EXPECT_EQ(items[0].timestamp, 77);
  EXPECT_TRUE(items[0].payload == frame);
  EXPECT_EQ(items[1].kind, VideoKind::Still);
  EXPECT_EQ(items[1].width, 3000u);
  EXPECT_EQ(items[1].height, 2000u);
  EXPECT_EQ(items[1].uncompressedSize, 24000000u);
  // Payloads are compared byte for byte, which also checks that chunk order survived.
  EXPECT_TRUE(items[1].payload == still);
}

TEST(Loopback, AnOversizedFrameIsRefusedWithAKeyFrameRequest) {
  Loopback lb;
  lb.Connect();
  ASSERT_TRUE(lb.BothVerified());
  auto video = lb.host.link->State().Video();
  ASSERT_TRUE(WaitFor([&] { return video->isOpen(); }));
  // Still support comes first; the key-frame request must come on its own.
  ASSERT_TRUE(WaitFor([&] { return lb.host.rec->stillSupports.load() == 1; }));
  // Asserting zero here means the request counted below can only come from the oversized frame.
  ASSERT_EQ(lb.host.rec->keyFrameRequests.load(), 0);

  // This 9 MB frame is expected to be refused, while the 7 MB frame in the earlier test was
  // accepted.
  const auto frame = Pattern(9 * 1000 * 1000, 3);
  size_t chunks = 0;
  ASSERT_TRUE(SendPaced(*video, [&](const ChunkSink& s) { return ForEachFrameChunk(frame, 1, kFrameStart, s); },
                        &chunks));
  EXPECT_TRUE(WaitFor([&] { return lb.host.rec->keyFrameRequests.load() == 1; }, 10000ms));
  // The viewer keeps a request outstanding after refusing the frame.
  EXPECT_TRUE(lb.viewer.link->ViewerWriter().KeyFrameOutstanding());
  // A frame that fits still arrives afterwards, behind the rest of the
  // refused frame's chunks (slow under a sanitizer on a busy machine).
  const auto next = Pattern(1000, 4);
  // The small frame is sent with no pacing, since 1000 bytes cannot fill the buffer.
  ASSERT_TRUE(SendFrameChunks(*video, next, 2, kFrameStart));
  // A count of exactly 1 shows that the refused frame produced no unit.
  ASSERT_TRUE(WaitFor([&] { return lb.viewer.rec->VideoUnitCount() == 1; }, 10000ms));
  std::lock_guard<std::mutex> lock(lb.viewer.rec->mutex);
  EXPECT_TRUE(lb.viewer.rec->videoUnits[0].payload == next);
}

// A viewer that is not a SessionLink: it opens the four channels and answers
// the host's proof by `reply` (nothing, or the proof itself sent back).
struct RogueViewer {
  using Reply = std::function<void(rtc::DataChannel&, std::string_view)>;
  // The host is held by a weak pointer, so the rogue never keeps the host link alive.
  RogueViewer(SignalPump& pump, std::weak_ptr<SessionLink> host, Reply reply) {
    pc = rtc::CreatePeerConnection(rtc::testing::LoopbackConfig());
    pc->onLocalDescription([&pump, host](const rtc::Description& d) {
      // An offer or answer from the rogue goes to the host link as a signalling message.
      pump.Post(LinkReceiver(host), (d.type == "offer" ? BuildOffer(d.sdp) : BuildAnswer(d.sdp)));
    });
    pc->onLocalCandidate([&pump, host](const rtc::Candidate& c) {
      // Local candidates go to the host the same way as descriptions.
      pump.Post(LinkReceiver(host), BuildCandidate(c.candidate, c.mid));
    });
    // Only the control channel gets a message handler; the other three exist so the host sees the
    // full channel set.
    control = pc->createDataChannel("control");
    for (const char* label : {"video", "input", "clip"}) others.push_back(pc->createDataChannel(label));
    // The handler captures a weak pointer, because capturing `control` itself would make the
    // channel own a reference to itself.
    std::weak_ptr<rtc::DataChannel> weakControl = control;
    control->onMessage([weakControl, reply](std::string_view data, bool) {
      if (auto c = weakControl.lock()) reply(*c, data);
    });
  }
  ~RogueViewer() {
    // The callbacks are cleared before closing, so none can run during close and reach the pump or
    // the host after they are gone.
    pc->onLocalDescription(nullptr);
    pc->onLocalCandidate(nullptr);
    control->onMessage(nullptr);
    control->close();
    for (auto& c : others) c->close();
    pc->close();
  }
  // Where the host's messages go.
  SignalPump::Receiver Receiver() {
    std::weak_ptr<rtc::PeerConnection> weak = pc;
    // The receiver holds a weak pointer, so a message that arrives after the rogue is destroyed is
    // dropped.
    return [weak](const Json& m) {
      auto p = weak.lock();
      if (!p) return;
      const std::string type = GetString(m, "type");
      if (type == "answer") p->setRemoteDescription({type, GetString(m, "sdp")});
      // A candidate with no mid falls back to "0"; message types other than answer and candidate
      // are ignored.
      if (type == "candidate") p->addRemoteCandidate({GetString(m, "candidate"), GetString(m, "mid", "0")});
    };
  }

  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannel> control;
  std::vector<std::shared_ptr<rtc::DataChannel>> others;
};

// The host link against a rogue viewer.
struct RogueSession {
  RogueSession(std::chrono::milliseconds timeout, RogueViewer::Reply reply) {
    // `forward` needs a receiver that exists only once the rogue has been built, so it captures a
    // shared slot that is filled in afterwards.
    auto receiver = std::make_shared<SignalPump::Receiver>();
    host.rec->forward = [this, receiver](const std::string& text) { pump.Post(*receiver, text); };
    host.link = MakeLink(*host.rec, LoopbackBackend(), VerifySettings{nullptr, timeout});
    rogue = std::make_unique<RogueViewer>(pump, host.link, std::move(reply));
    *receiver = rogue->Receiver();
  }
  ~RogueSession() {
    // The rogue is destroyed first, so its callbacks stop before the host's session objects are
    // closed.
    rogue.reset();
    auto objects = host.link->TakeSessionObjects();
    CloseSessionObjects(objects);
  }
  void Start() {
    auto key = Key(0);
    ASSERT_TRUE(host.link->SetE2eContext(key, kNh, kNv));
    ASSERT_EQ(host.link->CreateSessionPeer(Json::array(), false), SessionLink::CreateResult::Created);
    // The host is fully set up before the rogue's offer starts signalling, so the offer finds a
    // link ready to answer.
    host.link->State().MarkActive();
    // Setting the rogue's local description creates its offer, and from there signalling runs
    // through the pump.
    ASSERT_TRUE(rogue->pc->setLocalDescription());
  }

  SignalPump pump;
  Endpoint host{Role::Host};
  std::unique_ptr<RogueViewer> rogue;
};

TEST(Loopback, AReflectedProofEndsTheSession) {
  RogueSession s(kVerifyTimeout, [](rtc::DataChannel& control, std::string_view data) {
    // Every control message starting with "auth:" goes back unchanged, so the host receives its
    // own proof.
    if (data.substr(0, 5) == "auth:") control.send(data, false);
  });
  LogCapture capture;
  s.Start();
  const bool ended = WaitFor([&] { return s.host.rec->sessionEndPosts.load() == 1; }, 10000ms);
  // The log is read before the assertion, so it is captured even when the wait fails.
  const std::string log = capture.Text();
  ASSERT_TRUE(ended);
  EXPECT_NE(log.find("[e2e] MISMATCH - possible man-in-the-middle, aborting\n"), std::string::npos);
  EXPECT_EQ(s.host.link->State().ExitCode(), 1);
  EXPECT_FALSE(s.host.link->PeerVerified());
}

TEST(Loopback, AMissingProofTimesOut) {
  // The reply does nothing, so no proof ever arrives and the 700 ms timeout decides the outcome.
  RogueSession s(700ms, [](rtc::DataChannel&, std::string_view) {});
  LogCapture capture;
  s.Start();
  const bool ended = WaitFor([&] { return s.host.rec->sessionEndPosts.load() == 1; }, 10000ms);
  const std::string log = capture.Text();
  ASSERT_TRUE(ended);
  // The "control open" line shows that the channel opened, so the timeout ended the session and
  // not the connection.
  EXPECT_NE(log.find("[dc] control open\n"), std::string::npos);
  EXPECT_NE(log.find("[e2e] verification timed out\n"), std::string::npos);
  EXPECT_EQ(log.find("MISMATCH"), std::string::npos);
  EXPECT_EQ(s.host.link->State().ExitCode(), 1);
  EXPECT_FALSE(s.host.link->PeerVerified());
  EXPECT_TRUE(s.host.link->State().Control());  // the channel did open
}


// What the peer link's JSON messages become for a plain connection's sink.
SignalPump::Receiver IntoSink(rtc::testing::SignalSink sink) {
  // Offers, answers and candidates are converted into calls on the sink, and a missing mid becomes
  // "0".
  return [sink](const Json& m) {
    const std::string type = GetString(m, "type");
    if (type == "offer" || type == "answer") sink.description({type, GetString(m, "sdp")});
    if (type == "candidate") sink.candidate({GetString(m, "candidate"), GetString(m, "mid", "0")});
  };
}

// The peer link's handling of a plain connection's signalling.
rtc::testing::SignalSink SinkInto(SignalPump& pump, const std::shared_ptr<SessionLink>& link) {
  std::weak_ptr<SessionLink> weak = link;
  return rtc::testing::SignalSink{
      [&pump, weak](const rtc::Description& d) { pump.Post(LinkReceiver(weak), (d.type == "offer" ? BuildOffer(d.sdp) : BuildAnswer(d.sdp))); },
      [&pump, weak](const rtc::Candidate& c) {
        pump.Post(LinkReceiver(weak), BuildCandidate(c.candidate, c.mid));
      }};
}

TEST(Loopback, ARelayInTheMiddleIsDetected) {
  // The relay is built with the same four channel labels that the session link uses.
  auto mitm = rtc::testing::RelayInTheMiddle::Create({"control", "video", "input", "clip"});
  ASSERT_TRUE(mitm);
  {
    Loopback lb;
    *lb.viewerSignalsTo = IntoSink(mitm->OffererSink());
    *lb.hostSignalsTo = IntoSink(mitm->AnswererSink());
    mitm->ConnectOfferer(SinkInto(lb.pump, lb.viewer.link));
    mitm->ConnectAnswerer(SinkInto(lb.pump, lb.host.link));

    // Both ends get the same key, so the check still fails even though no password differs.
    auto hk = Key(0), vk = Key(0);
    ASSERT_TRUE(lb.host.link->SetE2eContext(hk, kNh, kNv));
    ASSERT_TRUE(lb.viewer.link->SetE2eContext(vk, kNh, kNv));
    ASSERT_EQ(lb.host.link->CreateSessionPeer(Json::array(), false), SessionLink::CreateResult::Created);
    lb.host.link->State().MarkActive();
    // The relay must be started after the host is ready and before the viewer makes its offer.
    ASSERT_TRUE(mitm->Start());
    ASSERT_EQ(lb.viewer.link->CreateSessionPeer(Json::array(), false), SessionLink::CreateResult::Created);
    ASSERT_TRUE(lb.viewer.link->StartOffer());

    ASSERT_TRUE(WaitFor([&] { return lb.host.rec->sessionEndPosts.load() == 1; }, 15000ms));
    ASSERT_TRUE(WaitFor([&] { return lb.viewer.rec->quits.load() == 1; }, 15000ms));
    EXPECT_EQ(lb.host.link->State().ExitCode(), 1);
    EXPECT_EQ(lb.viewer.link->State().ExitCode(), 1);
    EXPECT_FALSE(lb.host.link->PeerVerified());
    EXPECT_FALSE(lb.viewer.link->PeerVerified());
    // Both ends did reach the control channel: the check, not the network, ended it.
    EXPECT_TRUE(lb.host.link->State().Control());
    EXPECT_EQ(lb.viewer.rec->Reports().back(), "security check failed - connection aborted");
  }
  // The block scope destroys `Loopback` before the relay is reset.
  mitm.reset();
}

}  // namespace
}  // namespace morvanta
