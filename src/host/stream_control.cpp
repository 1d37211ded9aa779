#include "host/stream_control.h"

#include "core/log.h"
#include "host/monitor_list.h"

namespace morvanta {
namespace {

class DataChannelOut final : public StreamChannel {
 public:
  explicit DataChannelOut(std::shared_ptr<rtc::DataChannel> channel) : channel_(std::move(channel)) {}
  bool IsOpen() const override { return channel_->isOpen(); }
  // The picture's whole backlog: the channel's queue and what the transport
  // holds unsent beyond it.
  uint64_t BufferedAmount() const override { return channel_->bufferedAmount() + channel_->transportQueuedAmount(); }
  bool Send(std::string_view chunk) override { return channel_->send(chunk, /*binary=*/true); }

 private:
  std::shared_ptr<rtc::DataChannel> channel_;
};

}  // namespace

StreamController::StreamController(StreamRequests& requests, StreamSession& session, HostPlatform& platform)
    : requests_(requests), session_(session), platform_(platform) {}

StreamController::~StreamController() { Shutdown(); }

void StreamController::Shutdown() {
  std::thread t = EndSession();
  if (t.joinable()) t.join();
  // A thread handed to a session end's clean-up stops at its next tick, or
  // after a capture retry's pause.
  std::unique_lock<std::mutex> lock(runningMutex_);
  if (!runningDone_.wait_for(lock, std::chrono::seconds(5), [this] { return running_ == 0; }))
    Log("[host] stream thread did not stop in time");
}

bool StreamController::StartStreaming(bool peerVerified, const std::shared_ptr<rtc::DataChannel>& video) {
  if (!peerVerified || !video || !video->isOpen()) return false;
  if (state_.streamingActive.exchange(true)) return false;
  std::lock_guard<std::mutex> lock(threadMutex_);
  // A thread nobody took (it ended on its own) is finished or about to be.
  if (thread_.joinable()) thread_.join();
  const uint32_t generation = state_.streamGeneration.load();
  {
    std::lock_guard<std::mutex> running(runningMutex_);
    ++running_;
  }
  thread_ = std::thread([this, generation, out = std::make_shared<DataChannelOut>(video)] {
    StreamDeps deps{requests_, state_, session_, *out, SystemStreamClock()};
    deps.createCapture = [this] { return platform_.CreateCapture(monitorChoice_); };
    deps.captureModes = platform_.CaptureModes();
    RunStreamThread(deps, generation);
    std::lock_guard<std::mutex> running(runningMutex_);
    --running_;
    runningDone_.notify_all();
  });
  return true;
}

std::thread StreamController::EndSession() {
  state_.streamingActive = false;
  ++state_.streamGeneration;
  requests_.requestedMonitor = 0;
  std::lock_guard<std::mutex> lock(threadMutex_);
  return std::move(thread_);
}

Json StreamController::MonitorListDocument() const { return morvanta::MonitorListDocument(monitors_.Get()); }

}  // namespace morvanta
