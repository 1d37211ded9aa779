#include "host/stream_control.h"

namespace morvanta {
namespace {

class ChannelSink final : public VideoSink {
 public:
  explicit ChannelSink(std::shared_ptr<rtc::DataChannel> channel) : channel_(std::move(channel)) {}
  bool IsOpen() const override { return channel_->isOpen(); }
  uint64_t BufferedAmount() const override { return channel_->bufferedAmount(); }
  bool Send(std::string_view chunk) override { return channel_->send(chunk, /*binary=*/true); }

 private:
  std::shared_ptr<rtc::DataChannel> channel_;
};

}  // namespace

StreamController::StreamController(StreamRequests& requests, StreamState& state, StreamSession& session,
                                   MonitorRegistry& monitors, CaptureOptions capture)
    : requests_(requests), state_(state), session_(session), monitors_(monitors), capture_(std::move(capture)) {}

StreamController::~StreamController() {
  StopStreaming();
  std::thread t = TakeThread();
  if (t.joinable()) t.join();
}

bool StreamController::StartStreaming(bool peerVerified, const std::shared_ptr<rtc::DataChannel>& video) {
  if (!peerVerified || !video || !video->isOpen()) return false;
  if (state_.streamingActive.exchange(true)) return false;
  std::lock_guard<std::mutex> lock(threadMutex_);
  // A thread of an earlier session that nobody took is finished by now (its
  // session end stopped it); join it before replacing it.
  if (thread_.joinable()) thread_.join();
  const uint32_t generation = state_.streamGeneration.load();
  thread_ = std::thread([this, generation, sink = std::make_shared<ChannelSink>(video)] {
    StreamDeps deps{requests_, state_, session_, *sink, SystemStreamClock()};
    deps.createCapture = [this] { return CreateScreenCapture(monitors_, requests_.requestedMonitor, capture_); };
    RunStreamThread(deps, generation);
  });
  return true;
}

std::thread StreamController::TakeThread() {
  std::lock_guard<std::mutex> lock(threadMutex_);
  return std::move(thread_);
}

void StreamController::StopStreaming() {
  state_.streamingActive = false;
  ++state_.streamGeneration;
}

}  // namespace morvanta
