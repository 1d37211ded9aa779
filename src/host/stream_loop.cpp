#include "host/stream_loop.h"

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "codec/still.h"
#include "core/log.h"
#include "host/idle_hash.h"
#include "peer/chunking.h"

namespace morvanta {
namespace {

constexpr int64_t kMs = 1000;
constexpr int64_t kSecond = 1000 * kMs;
constexpr int64_t kResyncAfterUs = 200 * kMs;
constexpr int64_t kIdleAfterUs = 400 * kMs;
constexpr int64_t kIdleHashAgeUs = 2 * kSecond;
constexpr int64_t kRepeatAfterUs = 1 * kSecond;
constexpr int64_t kIdrEveryUs = 10 * kSecond;
constexpr int64_t kBitrateRaiseEveryUs = 2 * kSecond;
constexpr int64_t kCaptureRetryUs = 500 * kMs;
constexpr int kSlowCaptureAttempt = 6;
constexpr int kHardwareSilentFrames = 10;
// X reports damage as it happens, so a screen that never stops changing would
// keep the drain going forever; after this many images the newest is sent.
constexpr int kMaxDrainPerTick = 4;

class SystemClock final : public StreamClock {
 public:
  int64_t NowUs() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  int64_t WallUs() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void SleepUntilUs(int64_t steadyUs) override {
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::microseconds(steadyUs)));
  }
  void SleepForUs(int64_t us) override { std::this_thread::sleep_for(std::chrono::microseconds(us)); }
};

// Up to six significant digits, as printf's %g writes them.
std::string Decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

double Ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

// The counters of one statistics period.
struct Period {
  int64_t startUs = 0;
  uint64_t frames = 0;
  uint64_t bytes = 0;
  int64_t convertUs = 0;
  int64_t convertEncodeUs = 0;
  uint64_t drops = 0;
  uint64_t sameContentSkips = 0;
  uint64_t ownWindowChanges = 0;
  uint64_t unchangedAtStart = 0;
};

class StreamRun {
 public:
  StreamRun(StreamDeps& deps, uint32_t generation) : d_(deps), req_(deps.requests), generation_(generation) {}
  RunEnd Run();

 private:
  bool SessionLive() const {
    return d_.state.streamingActive.load() && d_.state.streamGeneration.load() == generation_ && d_.video.IsOpen();
  }
  bool StartCapture();
  bool StartEncoder();
  // One tick after pacing; returns a value when the run ends.
  std::optional<RunEnd> Tick();
  bool IdleImage(ImageView& image);
  void SendFrame(bool idleRefresh, int32_t boostedRate, uint64_t frameSerial, int64_t timestampUs);
  bool SendPayload(bool still, std::span<const uint8_t> payload, int64_t timestampUs, uint8_t type, FrameSize size,
                   uint32_t rawSize);
  void Statistics();

  StreamDeps& d_;
  StreamRequests& req_;
  const uint32_t generation_;

  std::unique_ptr<ScreenCapture> capture_;
  std::unique_ptr<GpuConverter> gpu_;
  CpuConverter cpu_;
  EncoderSlot enc_;
  FrameSize captureSize_;
  FrameSize output_;
  int32_t bitrate_ = kStartBitrate;
  int32_t maxBitrate_ = kMaxBitrate;

  int64_t nextTick_ = 0;
  int64_t lastChange_ = 0;
  int64_t lastSent_ = 0;
  int64_t lastIdr_ = 0;
  int64_t lastHashTime_ = 0;
  int64_t lastIncrease_ = 0;
  bool captured_ = false;
  bool newImage_ = false;
  bool idleDone_ = false;
  bool hashExists_ = false;
  bool reportPending_ = false;
  uint64_t lastHash_ = 0;
  int reinitFailures_ = 0;
  int hardwareSilent_ = 0;
  Period period_;

  // Every captured image gets a serial number. Frame types follow from it: a
  // frame that carries an image newer than the last still sent starts with
  // type 0 (the viewer shows it and drops the still); a frame of the picture
  // the still shows (the idle-refresh IDR that the still follows at once, the
  // one-per-second repeats and forced IDRs of unchanged content) starts with
  // type 4, so the exact still stays on screen until the picture changes.
  // Before the viewer announced still support every frame is type 0.
  uint64_t imageSerial_ = 0;
  uint64_t convertedSerial_ = 0;  // the image now in the CPU path's NV12 buffer
  bool stillShown_ = false;
  uint64_t stillSerial_ = 0;

  std::vector<uint8_t> idleScaled_;  // the idle check's image at output size
  ImageView idleView_;
  bool idleViewValid_ = false;
  std::vector<uint8_t> encoded_;
};

bool StreamRun::StartCapture() {
  capture_ = d_.createCapture();
  if (!capture_) return false;
  if (req_.fallbackLevel.load() >= 3) capture_->SetSlowMode(true);
  for (int attempt = 1; SessionLive(); ++attempt) {
    if (capture_->Init()) return true;
    const std::string error = capture_->LastError();
    if (attempt == kSlowCaptureAttempt && !capture_->SlowMode()) {
      const CaptureModeNames& modes = d_.captureModes;
      Log("[cap] " + modes.normal + " unavailable (" + error + "), falling back to " + modes.slow);
      d_.session.ReportToViewer(modes.normal + " failed: " + error + " - using slower " + modes.slow);
      capture_->SetSlowMode(true);
      continue;
    }
    if (attempt >= 2) d_.session.ReportToViewer("host cannot capture its screen: " + error);
    d_.clock.SleepForUs(kCaptureRetryUs);
  }
  return false;
}

bool StreamRun::StartEncoder() {
  bitrate_ = kStartBitrate;
  maxBitrate_ = kMaxBitrate;
  if (req_.fallbackLevel.load() == 0 && d_.createHardwareEncoder) {
    enc_.encoder = d_.createHardwareEncoder(output_.width, output_.height, kStreamFps, bitrate_, nullptr);
    enc_.hardware = enc_.encoder != nullptr;
  }
  if (!enc_.encoder)
    CreateOpenH264Enc(output_.width, output_.height, bitrate_, enc_, req_.keyFrame, d_.createSoftwareEncoder);
  return enc_.encoder != nullptr;
}

RunEnd StreamRun::Run() {
  if (!StartCapture()) return RunEnd::Stop;
  Log("[cap] capturing monitor " + std::to_string(capture_->MonitorIndex()));
  d_.session.PublishMonitorList();

  captureSize_ = {capture_->Width(), capture_->Height()};
  output_ = OutputSizeFor(captureSize_);
  if (req_.fallbackLevel.load() < 2 && !capture_->SlowMode() && d_.setupGpu) gpu_ = d_.setupGpu(*capture_, output_);
  cpu_.SetOutputSize(output_);
  Log("[cap] " + std::to_string(captureSize_.width) + "x" + std::to_string(captureSize_.height) + " -> " +
      std::to_string(output_.width) + "x" + std::to_string(output_.height) + " NV12 via " +
      (gpu_ ? "GPU" : "CPU (libyuv)"));

  if (!StartEncoder()) {
    d_.session.ReportToViewer("host video encoder failed to start");
    d_.session.RequestSessionEnd(1);
    return RunEnd::Stop;
  }
  Log("[enc] using " + enc_.encoder->Name() + " " + std::to_string(output_.width) + "x" +
      std::to_string(output_.height) + " @" + std::to_string(kStreamFps) + "fps " + std::to_string(bitrate_ / 1000) +
      "kbps");

  req_.keyFrame = true;
  const int64_t now = d_.clock.NowUs();
  nextTick_ = now;
  lastSent_ = now - 10 * kSecond;
  lastIdr_ = now - 3600 * kSecond;
  lastIncrease_ = now;
  period_.startUs = now;
  period_.unchangedAtStart = capture_->UnchangedCount();
  encoded_.reserve(static_cast<size_t>(output_.width) * static_cast<size_t>(output_.height) / 2);

  for (;;) {
    if (auto end = Tick()) return *end;
  }
}

std::optional<RunEnd> StreamRun::Tick() {
  if (!SessionLive()) return RunEnd::Stop;
  if (req_.requestedMonitor.load() != capture_->MonitorIndex()) return RunEnd::Restart;
  if (req_.restart.exchange(false)) return RunEnd::Restart;

  // Pacing: one tick per frame interval; after a stall start afresh instead
  // of bursting to catch up.
  d_.clock.SleepUntilUs(nextTick_);
  nextTick_ += kFrameIntervalUs;
  int64_t now = d_.clock.NowUs();
  if (now - nextTick_ > kResyncAfterUs) nextTick_ = now;

  // Drain the capture so that the newest image is kept.
  CaptureResult result = CaptureResult::Timeout;
  for (int drained = 0; drained < kMaxDrainPerTick; ++drained) {
    result = capture_->Acquire(0);
    if (result != CaptureResult::NewImage && result != CaptureResult::Unchanged) break;
    if (result == CaptureResult::NewImage) {
      captured_ = true;
      newImage_ = true;
      ++imageSerial_;
      if (capture_->OwnWindowsOnly()) {
        ++period_.ownWindowChanges;
      } else {
        lastChange_ = now;
        idleDone_ = false;
      }
    }
  }

  if (result == CaptureResult::Lost) {
    d_.clock.SleepForUs(reinitFailures_ == 0 ? 50 * kMs : 400 * kMs);
    if (capture_->Init()) {
      req_.keyFrame = true;
      reinitFailures_ = 0;
      if (capture_->DeviceChanged() || FrameSize{capture_->Width(), capture_->Height()} != captureSize_)
        return RunEnd::Restart;
      return std::nullopt;
    }
    if (++reinitFailures_ >= 3) {
      d_.session.ReportToViewer("host screen not available: " + capture_->LastError());
      reportPending_ = true;
    }
    return std::nullopt;
  }

  now = d_.clock.NowUs();
  if (now - lastIdr_ >= kIdrEveryUs) req_.keyFrame = true;

  bool idleRefresh = false;
  idleViewValid_ = false;
  if (captured_ && !newImage_ && !idleDone_ && now - lastChange_ >= kIdleAfterUs &&
      (!hashExists_ || now - lastHashTime_ >= kIdleHashAgeUs)) {
    idleRefresh = true;
    ImageView image;
    if (IdleImage(image)) {
      const auto own = capture_->OwnWindowRects();
      const auto excluded = ScaleRects(own, captureSize_.width, captureSize_.height, output_.width, output_.height);
      const uint64_t hash = IdleHash(image.pixels, image.stride, image.width, image.height, excluded);
      if (hashExists_ && hash == lastHash_) {
        idleDone_ = true;
        ++period_.sameContentSkips;
        idleRefresh = false;
      } else {
        lastHash_ = hash;
        lastHashTime_ = now;
        hashExists_ = true;
      }
    }
    if (!idleRefresh && !req_.keyFrame.load() && now - lastSent_ <= kRepeatAfterUs) return std::nullopt;
  } else {
    if (!captured_) return std::nullopt;
    if (!newImage_ && !req_.keyFrame.load() && now - lastSent_ <= kRepeatAfterUs) return std::nullopt;
  }

  // Congestion control from the video channel's send backlog.
  const uint64_t buffered = d_.video.BufferedAmount();
  if (idleRefresh && buffered > kQuietBytes) return std::nullopt;
  if (buffered > kCongestedBytes) {
    ++period_.drops;
    const int32_t lowered = std::max<int32_t>(kMinBitrate, static_cast<int32_t>(int64_t{bitrate_} * 8 / 10));
    if (lowered != bitrate_) {
      bitrate_ = lowered;
      enc_.encoder->SetBitrate(bitrate_);
    }
    return std::nullopt;
  }
  if (buffered < kQuietBytes && now - lastIncrease_ > kBitrateRaiseEveryUs && bitrate_ < maxBitrate_) {
    bitrate_ = std::min<int32_t>(maxBitrate_, static_cast<int32_t>(int64_t{bitrate_} * 11 / 10));
    lastIncrease_ = now;
    enc_.encoder->SetBitrate(bitrate_);
  }

  // Convert.
  const int64_t timestampUs = d_.clock.WallUs();
  const int64_t convertStart = d_.clock.NowUs();
  EncoderInput frame;
  if (gpu_) {
    if (!gpu_->Convert(frame)) {
      Log("[cap] GPU conversion failed, switching to CPU conversion");
      gpu_.reset();
      return std::nullopt;  // the image stays waiting
    }
  } else if (convertedSerial_ != imageSerial_ || !cpu_.Nv12()) {
    // An unchanged image (a repeat, a forced IDR) is already in the buffer.
    frame = cpu_.Convert(capture_->View());
    convertedSerial_ = imageSerial_;
  } else {
    frame = {nullptr, &cpu_};
  }
  const bool imageWasNew = newImage_;
  newImage_ = false;
  const uint64_t frameSerial = imageSerial_;
  const int64_t convertEnd = d_.clock.NowUs();
  period_.convertUs += convertEnd - convertStart;

  // Encode: an idle refresh is one high-quality IDR.
  int32_t boosted = 0;
  if (idleRefresh) {
    boosted = static_cast<int32_t>(std::min<int64_t>(60000000, std::max<int64_t>(30000000, int64_t{bitrate_} * 8)));
    enc_.encoder->SetBitrate(boosted);
  }
  const bool keyRequested = req_.keyFrame.exchange(false);
  const bool forceIdr = keyRequested || idleRefresh;
  if (forceIdr) lastIdr_ = now;
  encoded_.clear();
  int64_t outTimestamp = timestampUs;
  const bool output = enc_.encoder->Encode(frame, timestampUs, forceIdr, encoded_, outTimestamp);
  if (idleRefresh) enc_.encoder->SetBitrate(bitrate_);

  if (!output) {
    // The software encoder's rate control skips a frame now and then, most
    // often the one after an idle refresh's boosted IDR. What that frame
    // carried must not be lost: a last change would otherwise stay unseen
    // until the next once-a-second repeat. So the image stays waiting, a
    // key-frame request stays set, and a skipped idle refresh is tried again.
    if (!enc_.hardware) {
      if (imageWasNew) newImage_ = true;
      if (keyRequested) req_.keyFrame = true;
      if (idleRefresh) hashExists_ = false;
    }
    if (enc_.hardware && ++hardwareSilent_ >= kHardwareSilentFrames && period_.frames == 0) {
      Log("[enc] hardware encoder produced no output, falling back to OpenH264");
      if (!CreateOpenH264Enc(output_.width, output_.height, bitrate_, enc_, req_.keyFrame, d_.createSoftwareEncoder)) {
        d_.session.ReportToViewer("host video encoder failed");
        d_.session.RequestSessionEnd(1);
        return RunEnd::Stop;
      }
      hardwareSilent_ = 0;
      Log("[enc] using " + enc_.encoder->Name());
    }
    return std::nullopt;
  }
  hardwareSilent_ = 0;
  period_.convertEncodeUs += d_.clock.NowUs() - convertStart;
  SendFrame(idleRefresh, boosted, frameSerial, outTimestamp);
  Statistics();
  return std::nullopt;
}

// The picture the idle check hashes and the still shows: the current image
// at output size (box-scaled when the sizes differ). Without scaling it is
// the capture's own image, which stays valid for the rest of the tick.
bool StreamRun::IdleImage(ImageView& image) {
  const ImageView view = capture_->View();
  if (!view.pixels) return false;
  if (view.width == output_.width && view.height == output_.height && view.stride == view.width * 4) {
    image = view;
  } else {
    idleScaled_.resize(static_cast<size_t>(output_.width) * static_cast<size_t>(output_.height) * 4);
    if (libyuv::ARGBScale(view.pixels, view.stride, view.width, view.height, idleScaled_.data(), output_.width * 4,
                          output_.width, output_.height, libyuv::kFilterBox) != 0)
      return false;
    image = {idleScaled_.data(), output_.width * 4, output_.width, output_.height};
  }
  idleView_ = image;
  idleViewValid_ = true;
  return true;
}

bool StreamRun::SendPayload(bool still, std::span<const uint8_t> payload, int64_t timestampUs, uint8_t type,
                            FrameSize size, uint32_t rawSize) {
  auto sink = [this](std::string_view chunk) { return d_.video.Send(chunk); };
  const bool sent = still ? ForEachStillChunk(payload, static_cast<uint32_t>(size.width),
                                              static_cast<uint32_t>(size.height), rawSize, sink)
                          : ForEachFrameChunk(payload, timestampUs, type, sink);
  // A frame cut short leaves the viewer without a reference picture: the next
  // frame must be an IDR.
  if (!sent && !still) req_.keyFrame = true;
  return sent;
}

void StreamRun::SendFrame(bool idleRefresh, int32_t boostedRate, uint64_t frameSerial, int64_t timestampUs) {
  // The still of an idle refresh is packed before the frame goes out, so that
  // the frame's type can say whether a still follows it.
  PackedStill still;
  int64_t stillUs = 0;
  const bool stills = req_.stillSupport.load();
  if (idleRefresh && stills) {
    ImageView image;
    if (idleViewValid_ || IdleImage(image)) {
      image = idleView_;
      const int64_t start = d_.clock.NowUs();
      still = PackStill(std::span<const uint8_t>(image.pixels, static_cast<size_t>(image.stride) * image.height),
                        image.width, image.height);
      stillUs = d_.clock.NowUs() - start;
      if (still.compressed.size() >= kStillMaxSendBytes) still.compressed.clear();
    }
  }
  const bool stillFollows = !still.compressed.empty();
  const bool sameAsStill = stillShown_ && frameSerial == stillSerial_;
  const uint8_t type = stills && (stillFollows || sameAsStill) ? kFrameStartHidden : kFrameStart;
  SendPayload(false, encoded_, timestampUs, type, {}, 0);

  if (reportPending_ || period_.frames == 0) {
    d_.session.ReportToViewer("");
    reportPending_ = false;
  }
  lastSent_ = d_.clock.NowUs();
  ++period_.frames;
  period_.bytes += encoded_.size();

  if (idleRefresh) {
    idleDone_ = true;
    std::string line = "[host] idle refresh IDR " + std::to_string(encoded_.size() / 1024) + " KB at " +
                       std::to_string(boostedRate / 1000000) + " Mbps";
    if (stillFollows && SendPayload(true, still.compressed, 0, 0, output_, still.rawSize)) {
      period_.bytes += still.compressed.size();
      stillShown_ = true;
      stillSerial_ = frameSerial;
      line += ", lossless still " + std::to_string(still.compressed.size() / 1024) + " KB (" +
              std::to_string(stillUs / 1000) + " ms)";
    }
    Log(line);
  }
  if (!sameAsStill && !stillFollows) stillShown_ = false;
}

void StreamRun::Statistics() {
  const int64_t end = d_.clock.NowUs();
  const int64_t elapsed = end - period_.startUs;
  if (elapsed < kSecond) return;
  const double seconds = static_cast<double>(elapsed) / 1e6;
  const double fps = static_cast<double>(period_.frames) / seconds;
  d_.state.streamFps = static_cast<int32_t>(fps + 0.5);
  const double frames = static_cast<double>(period_.frames);
  std::string line = "[host] " + std::to_string(static_cast<int64_t>(fps)) + " fps, " +
                     std::to_string(static_cast<int64_t>(static_cast<double>(period_.bytes) * 8 / seconds / 1000)) +
                     " kbps, target " + std::to_string(bitrate_ / 1000) + " kbps, convert+enc " +
                     Decimal(period_.frames ? Ms(period_.convertEncodeUs) / frames : 0) + " ms/frame (convert " +
                     Decimal(period_.frames ? Ms(period_.convertUs) / frames : 0) + "), unchanged-skipped " +
                     std::to_string(capture_->UnchangedCount() - period_.unchangedAtStart) + ", drops " +
                     std::to_string(period_.drops);
  if (period_.sameContentSkips) line += ", idle-refresh skipped (same content) " + std::to_string(period_.sameContentSkips);
  if (period_.ownWindowChanges) line += ", own-viewer-only changes " + std::to_string(period_.ownWindowChanges);
  Log(line);
  period_ = Period{};
  period_.startUs = end;
  period_.unchangedAtStart = capture_->UnchangedCount();
}

}  // namespace

StreamClock& SystemStreamClock() {
  static SystemClock clock;
  return clock;
}

RunEnd RunStream(StreamDeps& deps, uint32_t generation) {
  StreamRun run(deps, generation);
  return run.Run();
}

void RunStreamThread(StreamDeps& deps, uint32_t generation) {
  try {
    while (RunStream(deps, generation) == RunEnd::Restart)
      Log("[cap] switching to monitor " + std::to_string(deps.requests.requestedMonitor.load()));
  } catch (const std::exception& e) {
    Log(std::string("[host] stream stopped: ") + e.what());
  }
  deps.state.streamFps = 0;
}

}  // namespace morvanta
