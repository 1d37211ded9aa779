// Two real peer connections in one process, a host link and a viewer link,
// with their signalling carried by a small pump thread as the server would.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <numeric>
#include <thread>

#include "link_harness.h"
#include "peer/ice_config.h"
#include "rtc_test_util.h"
#include "peer/peer_messages.h"
#include "peer/session_link.h"

namespace morvanta {
namespace {

using namespace std::chrono_literals;
using testing::Recorder;
using testing::RecordingHooks;
using testing::WaitFor;

constexpr char kNh[] = "00112233445566778899aabbccddeeff";
constexpr char kNv[] = "ffeeddccbbaa99887766554433221100";

class RtcCleanup : public ::testing::Environment {
 public:
  void TearDown() override { rtc::Cleanup(std::chrono::milliseconds(1000)); }
};
[[maybe_unused]] ::testing::Environment* const kRtcCleanup = ::testing::AddGlobalTestEnvironment(new RtcCleanup);

// Connections as the program makes them, with candidates gathered on
// loopback only.
PeerBackend LoopbackBackend() {
  PeerBackend backend;
  backend.makeConfiguration = [](const Json& iceServers, bool relayOnly) {
    auto config = MakeRtcConfiguration(iceServers, relayOnly);
    if (config) config->loopbackOnly = true;
    return config;
  };
  backend.createConnection = [](const rtc::Configuration& config) { return rtc::CreatePeerConnection(config); };
  return backend;
}

std::array<uint8_t, 32> Key(uint8_t seed) {
  std::array<uint8_t, 32> key{};
  std::iota(key.begin(), key.end(), seed);
  return key;
}

// Carries signalling messages to their receiver on a thread of its own.
class SignalPump {
 public:
  using Receiver = std::function<void(const Json&)>;
  SignalPump() : thread_([this] { Run(); }) {}
  ~SignalPump() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Post(Receiver to, std::string text) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.emplace_back(std::move(to), std::move(text));
    }
    cv_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait_for(lock, 100ms, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      if (queue_.empty()) continue;
      auto [to, text] = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (auto j = ParseJsonObject(text)) to(*j);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<Receiver, std::string>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// What the signalling dispatcher does with the peer link's messages.
SignalPump::Receiver LinkReceiver(const std::weak_ptr<SessionLink>& weak) {
  return [weak](const Json& m) {
    auto link = weak.lock();
    if (!link) return;
    const std::string type = GetString(m, "type");
    if (type == "offer" || type == "answer") link->OnRemoteDescription(m);
    if (type == "candidate") link->OnRemoteCandidate(m);
  };
}

struct Endpoint {
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<SessionLink> link;
};

// A host link and a viewer link; each one's signalling goes through the pump
// to a receiver, by default the other link.
struct Loopback {
  explicit Loopback(std::chrono::milliseconds timeout = kVerifyTimeout) {
    auto hostHooks = RecordingHooks(host.rec);
    auto viewerHooks = RecordingHooks(viewer.rec);
    auto recordHost = hostHooks.sendSignal;
    hostHooks.sendSignal = [this, recordHost](const std::string& text) {
      recordHost(text);
      pump.Post(*hostSignalsTo, text);
      return true;
    };
    auto recordViewer = viewerHooks.sendSignal;
    viewerHooks.sendSignal = [this, recordViewer](const std::string& text) {
      recordViewer(text);
      pump.Post(*viewerSignalsTo, text);
      return true;
    };
    host.link = SessionLink::Create(PeerRole::Host, hostHooks, LoopbackBackend(), timeout);
    viewer.link = SessionLink::Create(PeerRole::Viewer, viewerHooks, LoopbackBackend(), timeout);
    *hostSignalsTo = LinkReceiver(viewer.link);
    *viewerSignalsTo = LinkReceiver(host.link);
  }

  ~Loopback() {
    for (auto* e : {&viewer, &host}) {
      auto objects = e->link->TakeSessionObjects();
      CloseSessionObjects(objects);
    }
  }

  void Connect(uint8_t hostKey = 0, uint8_t viewerKey = 0) {
    auto hk = Key(hostKey), vk = Key(viewerKey);
    ASSERT_TRUE(host.link->SetE2eContext(hk, kNh, kNv));
    ASSERT_TRUE(viewer.link->SetE2eContext(vk, kNh, kNv));
    ASSERT_EQ(host.link->CreateSessionPeer(Json::array(), false), SessionLink::CreateResult::Created);
    host.link->State().sessionActive = true;
    ASSERT_EQ(viewer.link->CreateSessionPeer(Json::array(), false), SessionLink::CreateResult::Created);
    ASSERT_TRUE(viewer.link->StartOffer());
  }

  bool BothVerified() {
    return WaitFor([&] { return host.link->PeerVerified() && viewer.link->PeerVerified(); }, 10000ms);
  }

  // Set before Connect; read on the pump's thread.
  std::shared_ptr<SignalPump::Receiver> hostSignalsTo = std::make_shared<SignalPump::Receiver>();
  std::shared_ptr<SignalPump::Receiver> viewerSignalsTo = std::make_shared<SignalPump::Receiver>();
  SignalPump pump;
  Endpoint host;
  Endpoint viewer;
};

// Sends one payload's chunks on `channel`, waiting while the channel holds
// more than 4 MB (the adapter refuses what would overflow its queue).
bool SendPaced(rtc::DataChannel& channel, const std::function<bool(const ChunkSink&)>& produce, size_t* chunks) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  return produce([&](std::string_view chunk) {
    while (channel.bufferedAmount() > 4000000 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ++*chunks;
    return channel.send(chunk, true);
  });
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 12));
  return v;
}

TEST(Loopback, ChannelsArriveAndBothSidesVerifyWithTheSameCode) {
  Loopback lb;
  lb.Connect();
  ASSERT_TRUE(lb.BothVerified());
  auto objects = lb.host.link->State().Objects();
  ASSERT_TRUE(objects.control && objects.video && objects.input && objects.clip);
  EXPECT_EQ(objects.control->label(), "control");
  EXPECT_EQ(objects.video->label(), "video");
  EXPECT_EQ(objects.input->label(), "input");
  EXPECT_EQ(objects.clip->label(), "clip");
  EXPECT_EQ(lb.host.link->E2e().SafetyCode(), "595 388");
  EXPECT_EQ(lb.viewer.link->E2e().SafetyCode(), "595 388");
  EXPECT_TRUE(WaitFor([&] { return lb.viewer.link->State().inputOpen.load(); }));
  // The viewer announced still support once verified.
  EXPECT_TRUE(WaitFor([&] { return lb.host.link->Stream().stillSupport.load(); }));
  EXPECT_EQ(lb.host.link->State().PathStatus(), "DIRECT");
  EXPECT_EQ(lb.viewer.link->State().PathStatus(), "DIRECT");
  EXPECT_GE(lb.host.rec->streamingStarts.load(), 1);
  EXPECT_EQ(lb.host.rec->sessionEndPosts.load(), 0);
  EXPECT_EQ(lb.viewer.rec->quits.load(), 0);
}

TEST(Loopback, ADifferentPasswordEndsBothSidesWithCodeOne) {
  Loopback lb;
  lb.Connect(0, 1);
  ASSERT_TRUE(WaitFor([&] { return lb.host.rec->sessionEndPosts.load() == 1; }, 10000ms));
  ASSERT_TRUE(WaitFor([&] { return lb.viewer.rec->quits.load() == 1; }, 10000ms));
  EXPECT_EQ(lb.host.link->State().exitCode.load(), 1);
  EXPECT_EQ(lb.viewer.link->State().exitCode.load(), 1);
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

  const auto frame = Pattern(7 * 1000 * 1000, 1);
  const auto still = Pattern(20 * 1000 * 1000, 2);
  size_t frameChunks = 0, stillChunks = 0;
  ASSERT_TRUE(SendPaced(*video, [&](const ChunkSink& s) { return ForEachFrameChunk(frame, 77, kFrameStart, s); },
                        &frameChunks));
  ASSERT_TRUE(SendPaced(*video, [&](const ChunkSink& s) { return ForEachStillChunk(still, 3000, 2000, 24000000, s); },
                        &stillChunks));
  EXPECT_EQ(frameChunks, (frame.size() + 59999) / 60000);
  EXPECT_EQ(stillChunks, (still.size() + 59999) / 60000);

  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(lb.viewer.rec->mutex);
    return lb.viewer.rec->decodeItems.size() == 2;
  }, 30000ms));
  std::lock_guard<std::mutex> lock(lb.viewer.rec->mutex);
  const auto& items = lb.viewer.rec->decodeItems;
  EXPECT_EQ(items[0].kind, kDecodeFrame);
  EXPECT_EQ(items[0].timestamp, 77);
  EXPECT_TRUE(items[0].payload == frame);
  EXPECT_EQ(items[1].kind, kDecodeStill);
  EXPECT_EQ(items[1].width, 3000u);
  EXPECT_EQ(items[1].height, 2000u);
  EXPECT_EQ(items[1].uncompressedSize, 24000000u);
  EXPECT_TRUE(items[1].payload == still);
}

TEST(Loopback, AnOversizedFrameIsRefusedWithAKeyFrameRequest) {
  Loopback lb;
  lb.Connect();
  ASSERT_TRUE(lb.BothVerified());
  auto video = lb.host.link->State().Video();
  ASSERT_TRUE(WaitFor([&] { return video->isOpen(); }));
  // Still support also sets the request; wait for that first and clear it.
  ASSERT_TRUE(WaitFor([&] { return lb.host.link->Stream().stillSupport.load(); }));
  lb.host.link->Stream().keyFrame = false;

  const auto frame = Pattern(9 * 1000 * 1000, 3);
  size_t chunks = 0;
  ASSERT_TRUE(SendPaced(*video, [&](const ChunkSink& s) { return ForEachFrameChunk(frame, 1, kFrameStart, s); },
                        &chunks));
  EXPECT_TRUE(WaitFor([&] { return lb.host.link->Stream().keyFrame.load(); }, 10000ms));
  EXPECT_TRUE(lb.viewer.link->Host().keyRequested);
  // A frame that fits still arrives afterwards.
  const auto next = Pattern(1000, 4);
  ASSERT_TRUE(SendFrameChunks(*video, next, 2, kFrameStart));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(lb.viewer.rec->mutex);
    return lb.viewer.rec->decodeItems.size() == 1;
  }));
  std::lock_guard<std::mutex> lock(lb.viewer.rec->mutex);
  EXPECT_TRUE(lb.viewer.rec->decodeItems[0].payload == next);
}

// A viewer that is not a SessionLink: it opens the four channels and answers
// the host's proof by `reply` (nothing, or the proof itself sent back).
struct RogueViewer {
  using Reply = std::function<void(rtc::DataChannel&, std::string_view)>;
  RogueViewer(SignalPump& pump, std::weak_ptr<SessionLink> host, Reply reply) {
    pc = rtc::CreatePeerConnection(rtc::testing::LoopbackConfig());
    pc->onLocalDescription([&pump, host](const rtc::Description& d) {
      pump.Post(LinkReceiver(host), DescriptionMessage(d.type, d.sdp));
    });
    pc->onLocalCandidate([&pump, host](const rtc::Candidate& c) {
      pump.Post(LinkReceiver(host), CandidateMessage(c.candidate, c.mid));
    });
    control = pc->createDataChannel("control");
    for (const char* label : {"video", "input", "clip"}) others.push_back(pc->createDataChannel(label));
    std::weak_ptr<rtc::DataChannel> weakControl = control;
    control->onMessage([weakControl, reply](std::string_view data, bool) {
      if (auto c = weakControl.lock()) reply(*c, data);
    });
  }
  ~RogueViewer() {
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
    return [weak](const Json& m) {
      auto p = weak.lock();
      if (!p) return;
      const std::string type = GetString(m, "type");
      if (type == "answer") p->setRemoteDescription({type, GetString(m, "sdp")});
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
    auto hooks = RecordingHooks(host.rec);
    auto record = hooks.sendSignal;
    auto receiver = std::make_shared<SignalPump::Receiver>();
    hooks.sendSignal = [this, record, receiver](const std::string& text) {
      record(text);
      pump.Post(*receiver, text);
      return true;
    };
    host.link = SessionLink::Create(PeerRole::Host, hooks, LoopbackBackend(), timeout);
    rogue = std::make_unique<RogueViewer>(pump, host.link, std::move(reply));
    *receiver = rogue->Receiver();
  }
  ~RogueSession() {
    rogue.reset();
    auto objects = host.link->TakeSessionObjects();
    CloseSessionObjects(objects);
  }
  void Start() {
    auto key = Key(0);
    ASSERT_TRUE(host.link->SetE2eContext(key, kNh, kNv));
    ASSERT_EQ(host.link->CreateSessionPeer(Json::array(), false), SessionLink::CreateResult::Created);
    host.link->State().sessionActive = true;
    ASSERT_TRUE(rogue->pc->setLocalDescription());
  }

  SignalPump pump;
  Endpoint host;
  std::unique_ptr<RogueViewer> rogue;
};

TEST(Loopback, AReflectedProofEndsTheSession) {
  RogueSession s(kVerifyTimeout, [](rtc::DataChannel& control, std::string_view data) {
    if (data.substr(0, 5) == "auth:") control.send(data, false);
  });
  ::testing::internal::CaptureStdout();
  s.Start();
  const bool ended = WaitFor([&] { return s.host.rec->sessionEndPosts.load() == 1; }, 10000ms);
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended);
  EXPECT_NE(log.find("[e2e] MISMATCH - possible man-in-the-middle, aborting\n"), std::string::npos);
  EXPECT_EQ(s.host.link->State().exitCode.load(), 1);
  EXPECT_FALSE(s.host.link->PeerVerified());
}

TEST(Loopback, AMissingProofTimesOut) {
  RogueSession s(700ms, [](rtc::DataChannel&, std::string_view) {});
  ::testing::internal::CaptureStdout();
  s.Start();
  const bool ended = WaitFor([&] { return s.host.rec->sessionEndPosts.load() == 1; }, 10000ms);
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended);
  EXPECT_NE(log.find("[dc] control open\n"), std::string::npos);
  EXPECT_NE(log.find("[e2e] verification timed out\n"), std::string::npos);
  EXPECT_EQ(log.find("MISMATCH"), std::string::npos);
  EXPECT_EQ(s.host.link->State().exitCode.load(), 1);
  EXPECT_FALSE(s.host.link->PeerVerified());
  EXPECT_TRUE(s.host.link->State().Control());  // the channel did open
}


// What the peer link's JSON messages become for a plain connection's sink.
SignalPump::Receiver IntoSink(rtc::testing::SignalSink sink) {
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
      [&pump, weak](const rtc::Description& d) { pump.Post(LinkReceiver(weak), DescriptionMessage(d.type, d.sdp)); },
      [&pump, weak](const rtc::Candidate& c) {
        pump.Post(LinkReceiver(weak), CandidateMessage(c.candidate, c.mid));
      }};
}

TEST(Loopback, ARelayInTheMiddleIsDetected) {
  auto mitm = rtc::testing::RelayInTheMiddle::Create({"control", "video", "input", "clip"});
  ASSERT_TRUE(mitm);
  {
    Loopback lb;
    *lb.viewerSignalsTo = IntoSink(mitm->OffererSink());
    *lb.hostSignalsTo = IntoSink(mitm->AnswererSink());
    mitm->ConnectOfferer(SinkInto(lb.pump, lb.viewer.link));
    mitm->ConnectAnswerer(SinkInto(lb.pump, lb.host.link));

    auto hk = Key(0), vk = Key(0);
    ASSERT_TRUE(lb.host.link->SetE2eContext(hk, kNh, kNv));
    ASSERT_TRUE(lb.viewer.link->SetE2eContext(vk, kNh, kNv));
    ASSERT_EQ(lb.host.link->CreateSessionPeer(Json::array(), false), SessionLink::CreateResult::Created);
    lb.host.link->State().sessionActive = true;
    ASSERT_TRUE(mitm->Start());
    ASSERT_EQ(lb.viewer.link->CreateSessionPeer(Json::array(), false), SessionLink::CreateResult::Created);
    ASSERT_TRUE(lb.viewer.link->StartOffer());

    ASSERT_TRUE(WaitFor([&] { return lb.host.rec->sessionEndPosts.load() == 1; }, 15000ms));
    ASSERT_TRUE(WaitFor([&] { return lb.viewer.rec->quits.load() == 1; }, 15000ms));
    EXPECT_EQ(lb.host.link->State().exitCode.load(), 1);
    EXPECT_EQ(lb.viewer.link->State().exitCode.load(), 1);
    EXPECT_FALSE(lb.host.link->PeerVerified());
    EXPECT_FALSE(lb.viewer.link->PeerVerified());
    // Both ends did reach the control channel: the check, not the network, ended it.
    EXPECT_TRUE(lb.host.link->State().Control());
    EXPECT_EQ(lb.viewer.rec->Reports().back(), "security check failed - connection aborted");
  }
  mitm.reset();
}

}  // namespace
}  // namespace morvanta
