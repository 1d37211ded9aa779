#pragma once
// A data channel of the native stack. Its messages wait in a queue of its own
// until the network thread hands them to SCTP (the connection's Core), so
// bufferedAmount is what the application sent and SCTP has not taken yet;
// its events run on the connection's runner. Internal to the rtc_native*.cpp
// files.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "peer/rtc.h"
#include "peer/rtc_native_network.h"
#include "peer/rtc_native_runner.h"

namespace morvanta::rtc::native {

enum class ChannelState { Connecting, Open, Closing, Closed };

struct Outgoing {
  std::string data;
  uint32_t ppid;
  bool user;  // counts in bufferedAmount
};

class Core;

class Channel final : public DataChannel, public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::string label, std::shared_ptr<Runner> runner, std::shared_ptr<Network> network,
          std::weak_ptr<Core> core, std::shared_ptr<const std::atomic<size_t>> partnerMax)
      : label_(std::move(label)),
        runner_(std::move(runner)),
        network_(std::move(network)),
        core_(std::move(core)),
        partnerMax_(std::move(partnerMax)) {}

  void onOpen(OpenHandler cb) override { open_.Set(std::move(cb)); }
  void onClosed(ClosedHandler cb) override { closed_.Set(std::move(cb)); }
  void onMessage(MessageHandler cb) override { message_.Set(std::move(cb)); }
  void onBufferedAmountLow(BufferedAmountLowHandler cb) override { low_.Set(std::move(cb)); }

  bool send(std::string_view data, bool binary) override;
  bool isOpen() const override { return state_ == ChannelState::Open; }
  std::string label() const override { return label_; }
  uint64_t bufferedAmount() const override { return buffered_; }
  uint64_t transportQueuedAmount() const override;
  void setBufferedAmountLowThreshold(uint64_t bytes) override { lowThreshold_ = bytes; }
  void close() override;

  // Network thread.
  void QueueControl(std::string message);
  // The first message waiting, or nullptr. Only the network thread removes
  // messages, so the reference stays valid while others add to the queue.
  const Outgoing* Front();
  void PopFront();
  bool QueueEmpty();
  void DropQueue();

  void MarkOpen();
  void MarkClosed();
  void Deliver(std::string data, bool binary);
  ChannelState State() const { return state_; }

  std::atomic<int> sid{-1};
  bool outgoingReset = false;  // network thread only

 private:
  void RequestFlush();
  template <class Fn>
  void Post(Fn fn);

  const std::string label_;
  const std::shared_ptr<Runner> runner_;
  const std::shared_ptr<Network> network_;
  const std::weak_ptr<Core> core_;
  const std::shared_ptr<const std::atomic<size_t>> partnerMax_;

  std::atomic<ChannelState> state_{ChannelState::Connecting};
  std::atomic<bool> closedPosted_{false};
  std::atomic<bool> flushPosted_{false};
  std::atomic<uint64_t> lowThreshold_{0};

  std::mutex queueMutex_;  // guards the two below
  std::deque<Outgoing> queue_;
  std::atomic<uint64_t> buffered_{0};  // written under queueMutex_

  Slot<OpenHandler> open_;
  Slot<ClosedHandler> closed_;
  Slot<MessageHandler> message_;
  Slot<BufferedAmountLowHandler> low_;
};

}  // namespace morvanta::rtc::native
