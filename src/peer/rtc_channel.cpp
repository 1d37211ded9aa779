/*
 * Wraps a libwebrtc data channel. Attach registers an Observer whose callbacks run on the
 * signalling thread and post each event to the connection's dispatcher, so user handlers run there
 * one at a time. The library pointer sits under mutex_, so Release can drop it while a method
 * still holds its own reference. openPosted_ and closedPosted_ make open and closed go out once
 * each, whichever of NoteState, Release or the connection's close reports them first.
 */
#include "peer/rtc_channel.h"

#include <string>

#include "peer/rtc_runtime.h"

namespace morvanta::rtc::detail {

using webrtc::DataChannelInterface;

Channel::Channel(::rtc::scoped_refptr<DataChannelInterface> dc, std::shared_ptr<Dispatcher> dispatcher,
                 std::shared_ptr<const std::atomic<size_t>> partnerMaxMessage)
    : label_(dc->label()),
      dispatcher_(std::move(dispatcher)),
      partnerMaxMessage_(std::move(partnerMaxMessage)),
      dc_(std::move(dc)) {}

void Channel::Attach() {
  auto dc = Library();
  if (!dc) return;
  // Reading the state before registering means a channel that opened before the observer existed
  // still gets its open posted.
  NoteState(dc->state());
  // Registering hands over the messages that arrived before it.
  dc->RegisterObserver(&observer_);
}

void Channel::Release() {
  ::rtc::scoped_refptr<DataChannelInterface> dc;
  {
    std::lock_guard lock(mutex_);
    dc = std::move(dc_);
  }
  // Runs outside mutex_ because observer callbacks take it through Library(); from here on
  // Library() returns null, so send, bufferedAmount and close do nothing.
  if (dc) dc->UnregisterObserver();
  state_ = DataChannelInterface::kClosed;
  PostClosed();
}

void Channel::PostClosed() {
  // Release, NoteState and the connection's close can all reach this; only the first caller posts.
  if (closedPosted_.exchange(true)) return;
  Post([](Channel& c) { c.closed_.Call(); });
}

template <class Fn>
void Channel::Post(Fn fn) {
  // The weak reference lets a task outlive its channel harmlessly: once the channel is gone, the
  // task does nothing.
  dispatcher_->Post([weak = weak_from_this(), fn = std::move(fn)]() mutable {
    if (auto self = weak.lock()) fn(*self);
  });
}

::rtc::scoped_refptr<DataChannelInterface> Channel::Library() const {
  std::lock_guard lock(mutex_);
  return dc_;
}

void Channel::NoteState(DataChannelInterface::DataState state) {
  state_ = state;
  if (state == DataChannelInterface::kOpen && !openPosted_.exchange(true)) {
    Post([](Channel& c) { c.open_.Call(); });
  } else if (state == DataChannelInterface::kClosed) {
    PostClosed();
  }
}

void Channel::Observer::OnStateChange() {
  // On the signalling thread, where the proxy calls straight through.
  if (auto dc = owner_->Library()) owner_->NoteState(dc->state());
}

void Channel::Observer::OnMessage(const webrtc::DataBuffer& buffer) {
  // Copied because the library's buffer is valid only during this call.
  std::string data(buffer.data.data<char>(), buffer.size());
  owner_->Post([data = std::move(data), binary = buffer.binary](Channel& c) { c.message_.Call(data, binary); });
}

void Channel::Observer::OnBufferedAmountChange(uint64_t sentDataSize) {
  auto dc = owner_->Library();
  if (!dc) return;
  const uint64_t now = dc->buffered_amount();
  const uint64_t before = now + sentDataSize;
  const uint64_t threshold = owner_->lowThreshold_;
  // Fires only when the queue crosses the threshold downwards. With threshold 1000, now 800 and
  // 500 just sent, before is 1300, so it fires. With the default threshold 0, it fires only when
  // the queue empties.
  if (before > threshold && now <= threshold) owner_->Post([](Channel& c) { c.low_.Call(); });
}

bool Channel::send(std::string_view data, bool binary) {
  // The partner's limit is 65536 until a remote description announces otherwise.
  if (data.size() > kMaxMessageSize || data.size() > partnerMaxMessage_->load()) return false;
  CallGuard guard;
  if (!guard) return false;
  auto dc = Library();
  if (!dc || state_ != DataChannelInterface::kOpen) return false;
  std::lock_guard lock(sendMutex_);
  // Only we add to the queue, so it cannot grow between the check and the send.
  if (dc->buffered_amount() + data.size() > kMaxBufferedAmount) return false;
  webrtc::DataBuffer buffer(::rtc::CopyOnWriteBuffer(data.data(), data.size()), binary);
  return dc->Send(buffer);
}

bool Channel::isOpen() const { return state_ == DataChannelInterface::kOpen; }

uint64_t Channel::bufferedAmount() const {
  CallGuard guard;
  if (!guard) return 0;
  auto dc = Library();
  return dc ? dc->buffered_amount() : 0;
}

void Channel::close() {
  CallGuard guard;
  if (!guard) return;
  if (auto dc = Library()) dc->Close();
}

}  // namespace morvanta::rtc::detail
