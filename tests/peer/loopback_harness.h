#pragma once
// A host link and a viewer link on real connections in one process, their
// signalling carried by a small pump thread as the server would carry it.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <numeric>
#include <thread>

#include "link_harness.h"
#include "peer/ice_config.h"
#include "peer/session_link.h"

namespace morvanta::testing {

using namespace std::chrono_literals;

inline constexpr char kNh[] = "00112233445566778899aabbccddeeff";
inline constexpr char kNv[] = "ffeeddccbbaa99887766554433221100";

class RtcCleanup : public ::testing::Environment {
 public:
  void TearDown() override { rtc::Cleanup(std::chrono::milliseconds(1000)); }
};
// Registered once per test program.
inline ::testing::Environment* const kRtcCleanup = ::testing::AddGlobalTestEnvironment(new RtcCleanup);

// Connections as the program makes them, with candidates gathered on
// loopback only.
inline PeerBackend LoopbackBackend() {
  PeerBackend backend;
  backend.makeConfiguration = [](const Json& iceServers, bool relayOnly) {
    auto config = MakeRtcConfiguration(iceServers, relayOnly);
    if (config) config->loopbackOnly = true;
    return config;
  };
  backend.createConnection = [](const rtc::Configuration& config) { return rtc::CreatePeerConnection(config); };
  return backend;
}

inline std::array<uint8_t, 32> Key(uint8_t seed) {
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
inline SignalPump::Receiver LinkReceiver(const std::weak_ptr<SessionLink>& weak) {
  return [weak](const Json& m) {
    auto link = weak.lock();
    if (!link) return;
    SigMessage parsed;
    if (!ParseSignalMessage(m.dump(), parsed)) return;
    if (parsed.type == SigType::Offer || parsed.type == SigType::Answer) link->OnRemoteDescription(parsed);
    if (parsed.type == SigType::Candidate) link->OnRemoteCandidate(parsed);
  };
}

struct Endpoint {
  explicit Endpoint(Role role) : rec(std::make_shared<Recorder>(role)) {}
  std::shared_ptr<Recorder> rec;
  std::shared_ptr<SessionLink> link;
};

// A host link and a viewer link; each one's signalling goes through the pump
// to a receiver, by default the other link.
struct Loopback {
  explicit Loopback(std::chrono::milliseconds timeout = kVerifyTimeout) {
    host.rec->forward = [this](const std::string& text) { pump.Post(*hostSignalsTo, text); };
    viewer.rec->forward = [this](const std::string& text) { pump.Post(*viewerSignalsTo, text); };
    host.link = MakeLink(*host.rec, LoopbackBackend(), VerifySettings{nullptr, timeout});
    viewer.link = MakeLink(*viewer.rec, LoopbackBackend(), VerifySettings{nullptr, timeout});
    *hostSignalsTo = LinkReceiver(viewer.link);
    *viewerSignalsTo = LinkReceiver(host.link);
  }

  ~Loopback() {
    for (auto* e : {&viewer, &host}) {
      auto objects = e->link->TakeSessionObjects();
      CloseSessionObjects(objects);
    }
  }

  // Both sides as the session starts them: the host on the server's "ice",
  // the viewer on "accept", with the same ICE server list.
  void Connect(uint8_t hostKey = 0, uint8_t viewerKey = 0, const Json& iceServers = Json::array(),
               bool relayOnly = false) {
    auto hk = Key(hostKey), vk = Key(viewerKey);
    ASSERT_TRUE(host.link->SetE2eContext(hk, kNh, kNv));
    ASSERT_TRUE(viewer.link->SetE2eContext(vk, kNh, kNv));
    ASSERT_EQ(host.link->CreateSessionPeer(iceServers, relayOnly), SessionLink::CreateResult::Created);
    host.link->State().MarkActive();
    ASSERT_EQ(viewer.link->CreateSessionPeer(iceServers, relayOnly), SessionLink::CreateResult::Created);
    ASSERT_TRUE(viewer.link->StartOffer());
  }

  bool BothVerified() {
    return WaitFor([&] { return host.link->PeerVerified() && viewer.link->PeerVerified(); }, 10000ms);
  }

  // Set before Connect; read on the pump's thread.
  std::shared_ptr<SignalPump::Receiver> hostSignalsTo = std::make_shared<SignalPump::Receiver>();
  std::shared_ptr<SignalPump::Receiver> viewerSignalsTo = std::make_shared<SignalPump::Receiver>();
  SignalPump pump;
  Endpoint host{Role::Host};
  Endpoint viewer{Role::Viewer};
};

}  // namespace morvanta::testing
