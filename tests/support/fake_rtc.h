/*
 * Test doubles for the rtc interfaces: FakeDataChannel and FakePeerConnection store the callbacks
 * the code under test registers and call them only when a test uses the Open, Deliver or Fire
 * methods. FakePeerBackend combines FakeConfiguration with a factory that appends each new
 * connection to a shared list. A test reaches the connection the code made through that list's
 * back(), and the channels it made through Created(label). Channel handlers and sent messages are
 * guarded by the channel's mutex, but the connection's handlers are not guarded by any lock.
 */
#pragma once
// In-memory stand-ins for the WebRTC adapter: they record what is sent and
// let a test fire the callbacks a real connection would.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peer/rtc.h"
#include "peer/session_link.h"

namespace morvanta::testing {

class FakeDataChannel : public rtc::DataChannel {
 public:
  struct Sent {
    std::string data;
    bool binary;
  };

  // Closed by default: a channel made by createDataChannel stays closed until a test calls Open or
  // SetOpen.
  explicit FakeDataChannel(std::string label, bool open = false) : label_(std::move(label)), open_(open) {}

  void onOpen(OpenHandler cb) override { Set(openHandler_, std::move(cb)); }
  void onClosed(ClosedHandler cb) override { Set(closedHandler_, std::move(cb)); }
  void onMessage(MessageHandler cb) override { Set(messageHandler_, std::move(cb)); }
  void onBufferedAmountLow(BufferedAmountLowHandler cb) override { Set(lowHandler_, std::move(cb)); }

  // sendCalls counts refused calls too; while the channel is closed or refuseSends is set, send
  // returns false and records nothing.
  bool send(std::string_view data, bool binary) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++sendCalls;
    if (!open_ || refuseSends) return false;
    sent_.push_back({std::string(data), binary});
    // afterSend runs with mutex_ held, so calling SentMessages, Deliver, Open or an on* setter on
    // the same channel from it would deadlock on the non-recursive mutex.
    if (afterSend) afterSend(*this);
    return true;
  }
  bool isOpen() const override { return open_; }
  std::string label() const override { return label_; }
  // Each query returns the current value and then lowers it by drainPerQuery, with a floor of
  // zero. For example, with buffered 100 and drain 40, successive queries return 100, 60, 20, 0.
  uint64_t bufferedAmount() const override {
    ++bufferedQueries;
    const uint64_t now = buffered;
    if (drainPerQuery) buffered = now > drainPerQuery ? now - drainPerQuery : 0;
    return now;
  }
  // The threshold is ignored, and no method here calls the buffered-amount-low handler.
  void setBufferedAmountLowThreshold(uint64_t) override {}
  // Does not call the closed handler.
  void close() override {
    open_ = false;
    closed = true;
  }

  // Test side.
  void Open() {
    open_ = true;
    OpenHandler cb;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cb = openHandler_;
    }
    if (cb) cb();
  }
  // Changes the state without firing the open handler.
  void SetOpen(bool open) { open_ = open; }
  // With no message handler set, the data is dropped.
  void Deliver(std::string_view data, bool binary) {
    MessageHandler cb;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cb = messageHandler_;
    }
    if (cb) cb(data, binary);
  }
  std::vector<Sent> SentMessages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<std::string> SentTexts() const {
    std::vector<std::string> out;
    for (const auto& s : SentMessages()) out.push_back(s.data);
    return out;
  }
  bool HasMessageHandler() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(messageHandler_);
  }

  // Atomic so a test thread can flip or read these while the code under test uses the channel.
  std::atomic<bool> refuseSends{false};
  std::atomic<bool> closed{false};
  mutable std::atomic<uint64_t> buffered{0};
  std::atomic<uint64_t> drainPerQuery{0};
  mutable std::atomic<int> bufferedQueries{0};
  int sendCalls = 0;
  // Runs inside send (under the channel's lock), e.g. to close the channel.
  std::function<void(FakeDataChannel&)> afterSend;

 private:
  template <typename F>
  void Set(F& slot, F cb) {
    std::lock_guard<std::mutex> lock(mutex_);
    slot = std::move(cb);
  }

  const std::string label_;
  std::atomic<bool> open_;
  mutable std::mutex mutex_;
  OpenHandler openHandler_;
  ClosedHandler closedHandler_;
  MessageHandler messageHandler_;
  BufferedAmountLowHandler lowHandler_;
  std::vector<Sent> sent_;
};

class FakePeerConnection : public rtc::PeerConnection {
 public:
  explicit FakePeerConnection(rtc::Configuration config = {}) : config(std::move(config)) {}

  void onLocalDescription(DescriptionHandler cb) override { descriptionHandler_ = std::move(cb); }
  void onLocalCandidate(CandidateHandler cb) override { candidateHandler_ = std::move(cb); }
  void onStateChange(StateHandler cb) override { stateHandler_ = std::move(cb); }
  void onDataChannel(DataChannelHandler cb) override { channelHandler_ = std::move(cb); }

  // Every channel is kept in creation order; Created returns the first one with a given label.
  std::shared_ptr<rtc::DataChannel> createDataChannel(const std::string& label) override {
    auto ch = std::make_shared<FakeDataChannel>(label);
    created.push_back(ch);
    return ch;
  }
  // Only counts calls; a test sets `local` and fires FireLocalDescription itself.
  bool setLocalDescription() override {
    ++localDescriptionCalls;
    return true;
  }
  // Every remote description is kept in order, and the last one also becomes `remote`.
  bool setRemoteDescription(const rtc::Description& d) override {
    remoteDescriptions.push_back(d);
    remote = d;
    return true;
  }
  bool addRemoteCandidate(const rtc::Candidate& c) override {
    remoteCandidates.push_back(c);
    return true;
  }
  std::optional<rtc::Description> localDescription() const override { return local; }
  std::optional<rtc::Description> remoteDescription() const override { return remote; }
  std::optional<rtc::CandidatePair> getSelectedCandidatePair() override { return selectedPair; }
  void close() override { closed = true; }

  // Test side.
  // Like a real connection, a cleared callback is not called.
  void FireLocalDescription(const rtc::Description& d) {
    if (descriptionHandler_) descriptionHandler_(d);
  }
  void FireLocalCandidate(const rtc::Candidate& c) {
    if (candidateHandler_) candidateHandler_(c);
  }
  void FireState(rtc::PeerState s) {
    if (stateHandler_) stateHandler_(s);
  }
  void FireDataChannel(std::shared_ptr<rtc::DataChannel> ch) {
    if (channelHandler_) channelHandler_(std::move(ch));
  }
  // Whether any of the four connection callbacks is set.
  bool HasCallbacks() const {
    return descriptionHandler_ || candidateHandler_ || stateHandler_ || channelHandler_;
  }
  std::shared_ptr<FakeDataChannel> Created(const std::string& label) const {
    for (const auto& ch : created)
      if (ch->label() == label) return ch;
    return nullptr;
  }

  rtc::Configuration config;
  std::vector<std::shared_ptr<FakeDataChannel>> created;
  std::vector<rtc::Description> remoteDescriptions;
  std::vector<rtc::Candidate> remoteCandidates;
  int localDescriptionCalls = 0;
  std::optional<rtc::Description> local;
  std::optional<rtc::Description> remote;
  std::optional<rtc::CandidatePair> selectedPair;
  std::atomic<bool> closed{false};

 private:
  DescriptionHandler descriptionHandler_;
  CandidateHandler candidateHandler_;
  StateHandler stateHandler_;
  DataChannelHandler channelHandler_;
};

// Connections made by a link go to `connections` (the last one is the current).
using FakeConnections = std::vector<std::shared_ptr<FakePeerConnection>>;
// The configuration the fake backends make: any list is accepted, its
// entries ignored; only relay-only is kept.
inline std::optional<rtc::Configuration> FakeConfiguration(const Json& ice, bool relayOnly) {
  if (!ice.is_array()) return std::nullopt;
  rtc::Configuration c;
  c.iceTransportPolicy = relayOnly ? rtc::TransportPolicy::Relay : rtc::TransportPolicy::All;
  return c;
}

// The factory captures the shared list, so every copy of the backend appends to the same list the
// test holds.
inline PeerBackend FakePeerBackend(std::shared_ptr<FakeConnections> connections) {
  PeerBackend b;
  b.makeConfiguration = FakeConfiguration;
  b.createConnection = [connections](const rtc::Configuration& c) -> std::shared_ptr<rtc::PeerConnection> {
    auto pc = std::make_shared<FakePeerConnection>(c);
    connections->push_back(pc);
    return pc;
  };
  return b;
}

}  // namespace morvanta::testing
