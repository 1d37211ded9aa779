// A data channel of the native stack: what send() takes waits here until the
// network thread hands it to SCTP; what arrives, and the channel's state
// changes, go to the application on the connection's runner.
#include "peer/rtc_native_channel.h"

#include "peer/rtc_native_core.h"
#include "peer/rtc_native_dcep.h"

namespace morvanta::rtc::native {

// Runs `fn` on the connection's runner only if the channel still exists when the task comes up;
// the task holds a weak reference, so a queued callback never keeps a channel alive.
template <class Fn>
void Channel::Post(Fn fn) {
  runner_->Post([weak = weak_from_this(), fn = std::move(fn)]() mutable {
    if (auto self = weak.lock()) fn(*self);
  });
}

bool Channel::send(std::string_view data, bool binary) {
  // The partner's limit comes from its remote description and is shared with the connection. For
  // example, if the partner announced 16384, a 20000-byte message is refused here, before it is
  // queued.
  if (data.size() > kMaxMessageSize || data.size() > partnerMax_->load()) return false;
  if (state_ != ChannelState::Open) return false;
  {
    std::lock_guard lock(queueMutex_);
    // Only user bytes count toward the limit. An empty message adds 0, even though a zero byte is
    // queued for it.
    if (buffered_ + data.size() > kMaxBufferedAmount) return false;
    // An empty message travels as one zero byte (RFC 8831 6.6).
    queue_.push_back(Outgoing{data.empty() ? std::string(1, '\0') : std::string(data),
                              PpidFor(binary, data.empty()), true});
    // Kept in step with PopFront, which takes away the same size: the data size, or 0 for an empty
    // message.
    buffered_ += data.size();
  }
  RequestFlush();
  return true;
}

// Control messages (DCEP) are queued with user=false, so they never count in bufferedAmount.
void Channel::QueueControl(std::string message) {
  std::lock_guard lock(queueMutex_);
  queue_.push_back(Outgoing{std::move(message), kPpidDcep, false});
}

const Outgoing* Channel::Front() {
  std::lock_guard lock(queueMutex_);
  // A std::deque keeps references to its elements valid when others push_back, so the pointer only
  // becomes invalid once PopFront runs.
  return queue_.empty() ? nullptr : &queue_.front();
}

void Channel::PopFront() {
  bool low = false;
  {
    std::lock_guard lock(queueMutex_);
    const Outgoing& o = queue_.front();
    // An empty message's zero byte was never counted, so it takes nothing off buffered_.
    const uint64_t size = o.user && o.ppid != kPpidStringEmpty && o.ppid != kPpidBinaryEmpty ? o.data.size() : 0;
    const uint64_t before = buffered_;
    buffered_ -= size;
    const uint64_t threshold = lowThreshold_;
    // The event fires only when the amount crosses from above the threshold to at or below it.
    // With threshold 1000 and 1500 buffered, popping 600 leaves 900 and fires; popping another 100
    // then does not, since 900 was not above 1000.
    low = size > 0 && before > threshold && buffered_ <= threshold;
    queue_.pop_front();
  }
  if (low) Post([](Channel& c) { c.low_.Call(); });
}

bool Channel::QueueEmpty() {
  std::lock_guard lock(queueMutex_);
  return queue_.empty();
}

void Channel::DropQueue() {
  std::lock_guard lock(queueMutex_);
  queue_.clear();
  buffered_ = 0;
}

void Channel::MarkOpen() {
  ChannelState expected = ChannelState::Connecting;
  // Only the move from Connecting reports open; a channel already Closing or Closed stays silent.
  if (!state_.compare_exchange_strong(expected, ChannelState::Open)) return;
  Post([](Channel& c) { c.open_.Call(); });
}

void Channel::MarkClosed() {
  state_ = ChannelState::Closed;
  // MarkClosed can be reached from close(), from the connection's close and from Core; the
  // exchange queues the closed callback once.
  if (closedPosted_.exchange(true)) return;
  Post([](Channel& c) { c.closed_.Call(); });
}

void Channel::Deliver(std::string data, bool binary) {
  Post([data = std::move(data), binary](Channel& c) { c.message_.Call(std::string_view(data), binary); });
}

void Channel::RequestFlush() {
  // Many send() calls before the network thread runs share one flush task.
  if (flushPosted_.exchange(true)) return;
  network_->Post([weak = weak_from_this(), core = core_] {
    auto self = weak.lock();
    if (!self) return;
    // The flag is cleared before Flush runs, so a send racing with this flush posts a new task
    // instead of being left in the queue.
    self->flushPosted_ = false;
    if (auto c = core.lock()) c->Flush(self);
  });
}

uint64_t Channel::transportQueuedAmount() const {
  auto core = core_.lock();
  return core ? core->TransportQueued() : 0;
}

void Channel::close() {
  ChannelState s = state_;
  // compare_exchange_weak reloads `s` when it fails, so the loop ends either with this call moving
  // the channel to Closing or with `s` already Closing or Closed.
  while (s == ChannelState::Connecting || s == ChannelState::Open) {
    if (state_.compare_exchange_weak(s, ChannelState::Closing)) break;
  }
  if (s != ChannelState::Connecting && s != ChannelState::Open) return;
  const bool posted = network_->Post([weak = weak_from_this(), core = core_] {
    auto self = weak.lock();
    if (!self) return;
    if (auto c = core.lock()) {
      c->CloseChannel(self);
    } else {
      // With Core gone, nothing can reset the stream, so the channel is only marked closed.
      self->MarkClosed();
    }
  });
  // When the network thread takes no task, the closed callback is still queued from here.
  if (!posted) MarkClosed();
}

}  // namespace morvanta::rtc::native
