#pragma once
// Helpers for tests that run real peer connections in one process:
// signalling passed directly between two connections, waiting with a
// deadline, and a relay in the middle that terminates DTLS towards both ends
// (its own certificates) and forwards channel data by label.
// Header-only so that every test binary of the folder can use it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peer/rtc.h"

namespace morvanta::rtc::testing {

using namespace std::chrono_literals;

// As in the program: the stack is cleaned up before the process exits.
class RtcEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { EXPECT_TRUE(Cleanup(std::chrono::seconds(5))); }
};
inline ::testing::Environment* const kRtcEnvironment = ::testing::AddGlobalTestEnvironment(new RtcEnvironment);

// True for "127.0.0.1:port" and "[::1]:port".
inline bool IsLoopbackAddress(const std::string& address) {
  return address.rfind("127.0.0.1:", 0) == 0 || address.rfind("[::1]:", 0) == 0;
}

// Waits until `done` holds, checking every few milliseconds.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A configuration for two peers on this machine: host candidates on loopback.
inline Configuration LoopbackConfig() {
  Configuration c;
  c.loopbackOnly = true;
  return c;
}

// Where one side's signalling goes: the other side's handling of a
// description and of a candidate.
struct SignalSink {
  std::function<void(const Description&)> description;
  std::function<void(const Candidate&)> candidate;
};

// What a peer connection does with received signalling: take the remote
// description (answering an offer) and add candidates.
inline SignalSink SinkFor(const std::shared_ptr<PeerConnection>& pc) {
  std::weak_ptr<PeerConnection> weak = pc;
  return SignalSink{
      [weak](const Description& d) {
        auto p = weak.lock();
        if (!p) return;
        EXPECT_TRUE(p->setRemoteDescription(d)) << d.type;
        if (d.type == "offer") {
          EXPECT_TRUE(p->setLocalDescription());
        }
      },
      [weak](const Candidate& c) {
        if (auto p = weak.lock()) p->addRemoteCandidate(c);
      }};
}

// Everything one side signalled, for checks on what crossed.
struct SignalLog {
  std::mutex mutex;
  std::vector<Description> descriptions;
  std::vector<Candidate> candidates;

  std::vector<Candidate> Candidates() {
    std::lock_guard lock(mutex);
    return candidates;
  }
  std::vector<Description> Descriptions() {
    std::lock_guard lock(mutex);
    return descriptions;
  }
};

// Sends `from`'s descriptions and candidates to `to`. With `relayOnly` it
// signals as the session does for a relay-only connection: descriptions
// without candidates, relayed candidates only.
inline void ForwardSignals(const std::shared_ptr<PeerConnection>& from, SignalSink to, bool relayOnly = false,
                           std::shared_ptr<SignalLog> log = nullptr) {
  from->onLocalDescription([to, relayOnly, log](const Description& d) {
    Description out = d;
    if (relayOnly) out.sdp = StripCandidates(out.sdp);
    if (log) {
      std::lock_guard lock(log->mutex);
      log->descriptions.push_back(out);
    }
    to.description(out);
  });
  from->onLocalCandidate([to, relayOnly, log](const Candidate& c) {
    if (relayOnly && CandidateTypeOf(c.candidate) != "relay") return;
    if (log) {
      std::lock_guard lock(log->mutex);
      log->candidates.push_back(c);
    }
    to.candidate(c);
  });
}

// Wires two connections directly; `offerer` must still call
// setLocalDescription() (after creating its channels).
inline void Wire(const std::shared_ptr<PeerConnection>& offerer, const std::shared_ptr<PeerConnection>& answerer,
                 bool relayOnly = false, std::shared_ptr<SignalLog> offererLog = nullptr,
                 std::shared_ptr<SignalLog> answererLog = nullptr) {
  ForwardSignals(offerer, SinkFor(answerer), relayOnly, std::move(offererLog));
  ForwardSignals(answerer, SinkFor(offerer), relayOnly, std::move(answererLog));
}

// Empties `attached` under `mutex` and returns what is still alive, so that
// their callbacks can be taken off without holding the lock a running
// callback may be waiting for.
template <class T>
std::vector<std::shared_ptr<T>> TakeAttached(std::mutex& mutex, std::vector<std::weak_ptr<T>>& attached) {
  std::vector<std::weak_ptr<T>> taken;
  {
    std::lock_guard lock(mutex);
    taken.swap(attached);
  }
  std::vector<std::shared_ptr<T>> alive;
  for (auto& weak : taken)
    if (auto strong = weak.lock()) alive.push_back(std::move(strong));
  return alive;
}

// Collects what a channel receives. Its callbacks run on the channel's
// callback thread and may still be running when a test's connections are
// gone, so the destructor takes them off (a setter waits for a running call).
struct Inbox {
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> messages;  // data, binary
  bool opened = false;
  bool closed = false;
  std::vector<std::weak_ptr<DataChannel>> attached;

  Inbox() = default;
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;
  ~Inbox() {
    for (const auto& ch : TakeAttached(mutex, attached)) {
      ch->onOpen(nullptr);
      ch->onClosed(nullptr);
      ch->onMessage(nullptr);
    }
  }

  void Attach(const std::shared_ptr<DataChannel>& ch) {
    {
      std::lock_guard lock(mutex);
      attached.push_back(ch);
    }
    ch->onOpen([this] {
      std::lock_guard lock(mutex);
      opened = true;
    });
    ch->onClosed([this] {
      std::lock_guard lock(mutex);
      closed = true;
    });
    ch->onMessage([this](std::string_view data, bool binary) {
      std::lock_guard lock(mutex);
      messages.emplace_back(std::string(data), binary);
    });
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
  bool Opened() {
    std::lock_guard lock(mutex);
    return opened;
  }
  bool Closed() {
    std::lock_guard lock(mutex);
    return closed;
  }
};

// Collects the channels a connection receives, by label. Like Inbox, takes
// its callback off when it goes.
struct ChannelCatch {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<DataChannel>> channels;
  std::vector<std::string> order;
  std::vector<std::weak_ptr<PeerConnection>> attached;

  ChannelCatch() = default;
  ChannelCatch(const ChannelCatch&) = delete;
  ChannelCatch& operator=(const ChannelCatch&) = delete;
  ~ChannelCatch() {
    for (const auto& pc : TakeAttached(mutex, attached)) pc->onDataChannel(nullptr);
  }

  void Attach(const std::shared_ptr<PeerConnection>& pc,
              std::function<void(const std::shared_ptr<DataChannel>&)> onEach = nullptr) {
    {
      std::lock_guard lock(mutex);
      attached.push_back(pc);
    }
    pc->onDataChannel([this, onEach](std::shared_ptr<DataChannel> ch) {
      if (onEach) onEach(ch);
      std::lock_guard lock(mutex);
      order.push_back(ch->label());
      channels[ch->label()] = std::move(ch);
    });
  }
  std::shared_ptr<DataChannel> Get(const std::string& label) {
    std::lock_guard lock(mutex);
    auto it = channels.find(label);
    return it == channels.end() ? nullptr : it->second;
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return channels.size();
  }
};

// A man in the middle: the offerer (viewer) talks to `towardsOfferer`, the
// answerer (host) to `towardsAnswerer`; each leg has its own DTLS
// certificate, and whatever arrives on a channel of one leg is sent on the
// channel with the same label of the other leg. Usage:
//   auto mitm = RelayInTheMiddle::Create({"control", "video", "input", "clip"});
//   route the viewer's signalling to mitm->OffererSink() and
//   mitm->ConnectOfferer(<sink into the viewer>);
//   route the host's signalling to mitm->AnswererSink() and
//   mitm->ConnectAnswerer(<sink into the host>);
//   mitm->Start();   // offers to the host
//   then the viewer offers as usual.
class RelayInTheMiddle {
 public:
  static std::unique_ptr<RelayInTheMiddle> Create(std::vector<std::string> labels,
                                                  Configuration config = LoopbackConfig()) {
    std::unique_ptr<RelayInTheMiddle> m(new RelayInTheMiddle());
    m->labels_ = std::move(labels);
    m->towardsOfferer = CreatePeerConnection(config);
    m->towardsAnswerer = CreatePeerConnection(config);
    if (!m->towardsOfferer || !m->towardsAnswerer) return nullptr;
    auto* raw = m.get();
    m->towardsOfferer->onDataChannel([raw](std::shared_ptr<DataChannel> ch) { raw->Join(ch, true); });
    return m;
  }
  ~RelayInTheMiddle() {
    for (auto& pc : {towardsOfferer, towardsAnswerer}) {
      if (!pc) continue;
      pc->onLocalDescription(nullptr);
      pc->onLocalCandidate(nullptr);
      pc->onDataChannel(nullptr);
      pc->close();
    }
    std::vector<std::shared_ptr<DataChannel>> channels;
    {
      std::lock_guard lock(mutex_);
      for (auto& [label, b] : bridges_) channels.insert(channels.end(), {b.offererSide, b.answererSide});
    }
    // Not under mutex_: a running handler may be waiting for it.
    for (auto& ch : channels) {
      if (!ch) continue;
      ch->onMessage(nullptr);
      ch->onOpen(nullptr);
    }
  }

  SignalSink OffererSink() { return SinkFor(towardsOfferer); }
  SignalSink AnswererSink() { return SinkFor(towardsAnswerer); }
  void ConnectOfferer(SignalSink viewer) { ForwardSignals(towardsOfferer, std::move(viewer)); }
  void ConnectAnswerer(SignalSink host) { ForwardSignals(towardsAnswerer, std::move(host)); }

  // Opens the channels towards the answerer and sends the offer.
  bool Start() {
    for (const auto& label : labels_) {
      auto ch = towardsAnswerer->createDataChannel(label);
      if (!ch) return false;
      Join(ch, false);
    }
    return towardsAnswerer->setLocalDescription();
  }

  std::shared_ptr<PeerConnection> towardsOfferer;
  std::shared_ptr<PeerConnection> towardsAnswerer;

 private:
  struct Bridge {
    std::shared_ptr<DataChannel> offererSide, answererSide;
    std::deque<std::pair<std::string, bool>> toOfferer, toAnswerer;  // waiting for the other side
  };

  RelayInTheMiddle() = default;

  void Join(const std::shared_ptr<DataChannel>& ch, bool offererSide) {
    const std::string label = ch->label();
    {
      std::lock_guard lock(mutex_);
      auto& b = bridges_[label];
      (offererSide ? b.offererSide : b.answererSide) = ch;
    }
    ch->onOpen([this, label] { Flush(label); });
    ch->onMessage([this, label, offererSide](std::string_view data, bool binary) {
      {
        std::lock_guard lock(mutex_);
        auto& b = bridges_[label];
        (offererSide ? b.toAnswerer : b.toOfferer).emplace_back(std::string(data), binary);
      }
      Flush(label);
    });
    Flush(label);
  }

  void Flush(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto& b = bridges_[label];
    auto pump = [](const std::shared_ptr<DataChannel>& to, std::deque<std::pair<std::string, bool>>& q) {
      while (to && to->isOpen() && !q.empty() && to->send(q.front().first, q.front().second)) q.pop_front();
    };
    pump(b.offererSide, b.toOfferer);
    pump(b.answererSide, b.toAnswerer);
  }

  std::vector<std::string> labels_;
  std::mutex mutex_;
  std::map<std::string, Bridge> bridges_;
};

}  // namespace morvanta::rtc::testing
