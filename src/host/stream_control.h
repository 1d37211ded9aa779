#pragma once
// The host's streaming across sessions: the published monitor list, the
// stream state and the stream thread. Streaming starts at the later of two
// events, the peer's verification and the opening of the video channel (both
// call StartStreaming); the session end stops the thread and hands it over,
// to be joined in the background before the channels close.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/json.h"
#include "host/monitor_registry.h"
#include "host/stream_loop.h"
#include "peer/rtc.h"
#include "platform/host_platform.h"

namespace morvanta {

class StreamController {
 public:
  // `requests`, `session` and `platform` (which makes each run's capture)
  // outlive the controller.
  StreamController(StreamRequests& requests, StreamSession& session, HostPlatform& platform);
  ~StreamController();
  StreamController(const StreamController&) = delete;
  StreamController& operator=(const StreamController&) = delete;

  // Starts the stream thread when the peer is verified, the video channel is
  // open and no thread runs for this session yet; otherwise does nothing.
  // Returns whether it started one.
  bool StartStreaming(bool peerVerified, const std::shared_ptr<rtc::DataChannel>& video);
  // The session end's part: streaming off, the generation advanced (the thread
  // stops at its next tick) and the monitor choice back to the first one.
  // Returns the thread (empty when none ran) for the clean-up to join.
  std::thread EndSession();
  // Process exit: ends the session's streaming and waits (bounded) until no
  // stream thread runs any more, including threads handed to a clean-up,
  // since they use this object and the session's reporting.
  void Shutdown();

  // The published list as the "mons:" document (empty before any capture ran).
  Json MonitorListDocument() const;
  // The length of the published list, for checking "mon:" requests.
  int32_t MonitorCount() const { return monitors_.Count(); }
  // The published list; the capture of each run replaces it.
  MonitorRegistry& Monitors() { return monitors_; }
  // Frames per second of the last statistics period (0 when not streaming).
  int32_t StreamFps() const { return state_.streamFps.load(); }
  StreamState& State() { return state_; }

 private:
  StreamRequests& requests_;
  StreamSession& session_;
  HostPlatform& platform_;
  MonitorRegistry monitors_;
  RequestedMonitor monitorChoice_{monitors_, requests_.requestedMonitor};
  StreamState state_;
  std::mutex threadMutex_;
  std::thread thread_;
  std::mutex runningMutex_;
  std::condition_variable runningDone_;
  int running_ = 0;  // stream threads not yet finished
};

}  // namespace morvanta
