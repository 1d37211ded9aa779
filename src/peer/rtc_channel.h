#pragma once
// A data channel of the adapter over libwebrtc. Internal to the rtc*.cpp
// files; the connection that made or received it owns its libwebrtc objects.
#include <api/data_channel_interface.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "peer/rtc.h"
#include "peer/rtc_dispatcher.h"

namespace morvanta::rtc::detail {

class Channel final : public DataChannel, public std::enable_shared_from_this<Channel> {
 public:
  // `partnerMaxMessage`: the largest message the partner's description
  // accepts, kept up to date by the connection.
  Channel(::rtc::scoped_refptr<webrtc::DataChannelInterface> dc, std::shared_ptr<Dispatcher> dispatcher,
          std::shared_ptr<const std::atomic<size_t>> partnerMaxMessage);

  // Starts observing libwebrtc. Called once, on the signalling thread for
  // incoming channels (after the connection queued onDataChannel) or from
  // createDataChannel.
  void Attach();
  // Stops observing and drops the libwebrtc channel; delivers onClosed.
  void Release();
  // Delivers onClosed when the channel has not reported it (connection closed).
  void PostClosed();

  void onOpen(OpenHandler cb) override { open_.Set(std::move(cb)); }
  void onClosed(ClosedHandler cb) override { closed_.Set(std::move(cb)); }
  void onMessage(MessageHandler cb) override { message_.Set(std::move(cb)); }
  void onBufferedAmountLow(BufferedAmountLowHandler cb) override { low_.Set(std::move(cb)); }
  bool send(std::string_view data, bool binary) override;
  bool isOpen() const override;
  std::string label() const override { return label_; }
  uint64_t bufferedAmount() const override;
  void setBufferedAmountLowThreshold(uint64_t bytes) override { lowThreshold_ = bytes; }
  void close() override;

 private:
  class Observer : public webrtc::DataChannelObserver {
   public:
    explicit Observer(Channel* owner) : owner_(owner) {}
    void OnStateChange() override;
    void OnMessage(const webrtc::DataBuffer& buffer) override;
    void OnBufferedAmountChange(uint64_t sentDataSize) override;

   private:
    Channel* owner_;
  };

  ::rtc::scoped_refptr<webrtc::DataChannelInterface> Library() const;
  // Queues a call of one of our callbacks on the connection's dispatcher.
  template <class Fn>
  void Post(Fn fn);
  // Runs on the signalling thread.
  void NoteState(webrtc::DataChannelInterface::DataState state);

  const std::string label_;
  const std::shared_ptr<Dispatcher> dispatcher_;
  const std::shared_ptr<const std::atomic<size_t>> partnerMaxMessage_;
  Observer observer_{this};

  mutable std::mutex mutex_;  // guards dc_
  ::rtc::scoped_refptr<webrtc::DataChannelInterface> dc_;
  std::mutex sendMutex_;  // makes the queue check and the send one step

  std::atomic<int> state_{webrtc::DataChannelInterface::kConnecting};
  std::atomic<bool> openPosted_{false};
  std::atomic<bool> closedPosted_{false};
  std::atomic<uint64_t> lowThreshold_{0};

  HandlerSlot<OpenHandler> open_;
  HandlerSlot<ClosedHandler> closed_;
  HandlerSlot<MessageHandler> message_;
  HandlerSlot<BufferedAmountLowHandler> low_;
};

}  // namespace morvanta::rtc::detail
