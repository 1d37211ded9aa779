#pragma once
// The host's stream thread: capture the chosen monitor, convert changed
// images to NV12, encode them to H.264 and send them on the video channel,
// paced to 60 frames per second, with a lossless still after an idle refresh,
// congestion control from the channel's send backlog, and the fallbacks
// hardware encoder -> software encoder -> CPU conversion -> slow capture.
// When frames go out is the pacer's decision (host/stream_pacer.h), the bit
// rate the governor's (host/bitrate_governor.h); the loop does the plumbing.
//
// Everything outside the loop is reached through the small interfaces below,
// so tests drive it with a fake capture, encoder, channel and clock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/session_end.h"
#include "host/bitrate_governor.h"
#include "host/convert.h"
#include "host/encoder.h"
#include "host/stream_clock.h"
#include "host/stream_pacer.h"
#include "host/stream_requests.h"
#include "platform/screen_capture.h"

namespace morvanta {

// The video channel as the loop uses it.
class StreamChannel {
 public:
  virtual ~StreamChannel() = default;
  virtual bool IsOpen() const = 0;
  virtual uint64_t BufferedAmount() const = 0;
  // One binary message; false when the channel refused it.
  virtual bool Send(std::string_view chunk) = 0;
};

// What the loop asks of the session around it.
class StreamSession {
 public:
  virtual ~StreamSession() = default;
  // The problem text for the viewer; sent only when it differs from the text
  // the viewer last got, "" clears it. Every run's first frame reports "", so
  // a problem left from an earlier run does not outlive the restart.
  virtual void ReportToViewer(const std::string& text) = 0;
  // Sends "mons:" with the published monitor list.
  virtual void PublishMonitorList() = 0;
  virtual void RequestSessionEnd(SessionEndReason reason) = 0;
};

// Process-wide stream state next to the viewer's requests.
struct StreamState {
  // A stream thread runs for the current session.
  std::atomic<bool> streamingActive{false};
  // Advanced by every session end; a thread that sees another value stops.
  std::atomic<uint32_t> streamGeneration{0};
  // Frames per second of the last statistics period (the main window shows it).
  std::atomic<int32_t> streamFps{0};
};

// A hardware encoder for the given size, frame rate and bit rate (with the
// GPU device when the run converts on the GPU); null when there is none.
// One statistics period (about a second), as logged in the "[host] N fps"
// line.
struct StreamPeriod {
  double seconds = 0;
  uint64_t frames = 0;
  uint64_t bytes = 0;
  int32_t targetBitrate = 0;
  int64_t convertUs = 0;
  int64_t convertEncodeUs = 0;
  uint64_t unchangedSkipped = 0;
  uint64_t drops = 0;
  uint64_t sameContentSkips = 0;
  uint64_t ownWindowChanges = 0;
  int64_t queueUs = 0;    // the governor's last view of the channel
  int64_t drainRate = 0;  // bytes per second, 0 until measured
};
std::string FormatPeriodLine(const StreamPeriod& period);

// One idle refresh: the boosted IDR and, when sent, the lossless still.
struct IdleRefreshRecord {
  size_t idrBytes = 0;
  int32_t boostedBitrate = 0;
  bool stillSent = false;
  size_t stillBytes = 0;
  int64_t stillPackUs = 0;
  bool stillTooSlow = false;  // packed, but the measured link would take too long
};
std::string FormatIdleRefreshLine(const IdleRefreshRecord& record);

// What a run reports besides its log lines (tests and benches watch it).
class StreamObserver {
 public:
  virtual ~StreamObserver() = default;
  virtual void EncoderStarted(const std::string& /*name*/, FrameSize /*size*/, int32_t /*bitrate*/) {}
  virtual void Period(const StreamPeriod& /*period*/) {}
  virtual void IdleRefresh(const IdleRefreshRecord& /*record*/) {}
  virtual void HardwareEncoderReplaced() {}
};

using HardwareEncoderFactory = std::function<std::unique_ptr<IEnc>(int32_t width, int32_t height, int32_t fps,
                                                                   int32_t bitrate, const void* device)>;

struct StreamDeps {
  StreamRequests& requests;
  StreamState& state;
  StreamSession& session;
  StreamChannel& video;
  StreamClock& clock;
  std::function<std::unique_ptr<ScreenCapture>()> createCapture = {};
  // The capture's mode names, for the fallback to the slow mode.
  CaptureModeNames captureModes = {};
  std::function<std::unique_ptr<GpuConverter>(ScreenCapture&, FrameSize)> setupGpu = SetupGpuConverter;
  // No hardware encoder on this platform yet.
  HardwareEncoderFactory createHardwareEncoder = {};
  EncoderFactory createSoftwareEncoder = CreateOpenH264Encoder;
  StreamObserver* observer = nullptr;
};

enum class RunEnd { Stop, Restart };

// One run: capture, conversion and encoder built from the current fallback
// level and monitor choice, ticking until the session ends (Stop) or a
// monitor switch, restart request or size change asks for a new run.
RunEnd RunStream(StreamDeps& deps, uint32_t generation);

// The stream thread's body: runs until a run ends without restart. An
// exception ends the thread with "[host] stream stopped: ...".
void RunStreamThread(StreamDeps& deps, uint32_t generation);

}  // namespace morvanta
