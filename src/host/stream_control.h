#pragma once
// Starting and handing over the host's stream thread. Streaming starts at the
// later of two events, the peer's verification and the opening of the video
// channel (both call StartStreaming); the session end takes the thread and
// joins it in the background before the channels close.
#include <memory>
#include <mutex>
#include <thread>

#include "host/stream_loop.h"
#include "peer/rtc.h"

namespace morvanta {

class StreamController {
 public:
  // `session`, `requests`, `state` and `monitors` outlive the controller.
  StreamController(StreamRequests& requests, StreamState& state, StreamSession& session, MonitorRegistry& monitors,
                   CaptureOptions capture = {});
  ~StreamController();
  StreamController(const StreamController&) = delete;
  StreamController& operator=(const StreamController&) = delete;

  // Starts the stream thread when the peer is verified, the video channel is
  // open and no thread runs for this session yet; otherwise does nothing.
  // Returns whether it started one.
  bool StartStreaming(bool peerVerified, const std::shared_ptr<rtc::DataChannel>& video);
  // The running thread (empty when none), for the session end to join.
  std::thread TakeThread();
  // The session end's part: stop the thread at its next tick.
  void StopStreaming();

  StreamState& State() { return state_; }

 private:
  StreamRequests& requests_;
  StreamState& state_;
  StreamSession& session_;
  MonitorRegistry& monitors_;
  const CaptureOptions capture_;
  std::mutex threadMutex_;
  std::thread thread_;
};

}  // namespace morvanta
