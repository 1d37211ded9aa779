#pragma once
// The host's stream thread: capture the chosen monitor, convert changed
// images to NV12, encode them to H.264 and send them on the video channel,
// paced to 60 frames per second, with a lossless still after an idle refresh,
// congestion control from the channel's send backlog, and the fallbacks
// hardware encoder -> software encoder -> CPU conversion -> slow capture.
//
// Everything outside the loop is reached through the small interfaces below,
// so tests drive it with a fake capture, encoder, channel and clock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/convert.h"
#include "host/encoder.h"
#include "host/stream_requests.h"
#include "platform/screen_capture.h"

namespace morvanta {

inline constexpr int32_t kStreamFps = 60;
inline constexpr int64_t kFrameIntervalUs = 1000000 / kStreamFps;  // 16 666
inline constexpr int32_t kStartBitrate = 8000000;
inline constexpr int32_t kMaxBitrate = 2 * kStartBitrate;
inline constexpr int32_t kMinBitrate = 500000;
inline constexpr uint64_t kCongestedBytes = 1500000;
inline constexpr uint64_t kQuietBytes = 200000;

// Time for the loop: a steady clock for pacing and timers, the wall clock for
// frame timestamps.
class StreamClock {
 public:
  virtual ~StreamClock() = default;
  virtual int64_t NowUs() = 0;   // steady
  virtual int64_t WallUs() = 0;  // microseconds since 1970
  virtual void SleepUntilUs(int64_t steadyUs) = 0;
  virtual void SleepForUs(int64_t us) = 0;
};
StreamClock& SystemStreamClock();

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
  virtual void RequestSessionEnd(int32_t code) = 0;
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
using HardwareEncoderFactory =
    std::function<std::unique_ptr<IEnc>(int32_t width, int32_t height, int32_t fps, int32_t bitrate, const void* device)>;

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
