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
#include "core/trace.h"
#include "host/idle_hash.h"
#include "peer/chunking.h"

namespace morvanta {
namespace {

constexpr int64_t kMs = 1000;
constexpr int64_t kSecond = 1000 * kMs;
constexpr int64_t kCaptureRetryUs = 500 * kMs;
constexpr int kSlowCaptureAttempt = 6;
constexpr int kHardwareSilentFrames = 10;
// X reports damage as it happens, so a screen that never stops changing would
// keep the drain going forever; after this many images the newest is sent.
constexpr int kMaxDrainPerTick = 4;

class SystemClock final : public StreamClock {
 public:
  int64_t NowUs() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  int64_t WallUs() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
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

double Ms(int64_t us) {
  return static_cast<double>(us) / 1000.0;
}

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
  StreamRun(StreamDeps& deps, uint32_t generation)
      : d_(deps), req_(deps.requests), generation_(generation), pacer_(deps.clock), governor_(deps.clock) {}
  RunEnd Run();

 private:
  bool SessionLive() const {
    return d_.state.streamingActive.load() && d_.state.streamGeneration.load() == generation_ &&
           d_.video.IsOpen();
  }
  bool StartCapture();
  bool StartEncoder();
  // Sleeps until the tick, or less when a change after a quiet spell may go
  // out at once; then drains the capture. The drain's last result.
  CaptureResult WaitAndDrain();
  void TakeResult(CaptureResult result);
  // One tick after pacing; returns a value when the run ends.
  std::optional<RunEnd> Tick();
  bool IdleImage(ImageView& image);
  // Of this tick's picture at output size, the host's own windows included.
  std::optional<uint64_t> WholePictureHash();
  void SendFrame(bool idleRefresh, int32_t boostedRate, uint64_t frameSerial, int64_t timestampUs);
  bool SendPayload(bool still, std::span<const uint8_t> payload, int64_t timestampUs, uint8_t type,
                   FrameSize size, uint32_t rawSize);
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
  StreamPacer pacer_;
  BitrateGovernor governor_;

  bool newImage_ = false;
  bool reportPending_ = false;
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
  // What changed since that conversion: a band of rows, or all of it.
  std::optional<PixelRect> changedSince_;
  bool allChangedSince_ = false;
  bool stillShown_ = false;
  uint64_t stillSerial_ = 0;
  std::optional<uint64_t> stillHash_;  // of the whole picture the still shows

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
  governor_.Start(kStartBitrate, kMaxBitrate);
  const int32_t bitrate = governor_.Bitrate();
  if (req_.fallbackLevel.load() == 0 && d_.createHardwareEncoder) {
    enc_.encoder = d_.createHardwareEncoder(output_.width, output_.height, kStreamFps, bitrate, nullptr);
    enc_.hardware = enc_.encoder != nullptr;
  }
  if (!enc_.encoder)
    CreateOpenH264Enc(output_.width, output_.height, bitrate, enc_, req_.keyFrame, d_.createSoftwareEncoder);
  return enc_.encoder != nullptr;
}

RunEnd StreamRun::Run() {
  if (!StartCapture()) return RunEnd::Stop;
  Log("[cap] capturing monitor " + std::to_string(capture_->MonitorIndex()));
  d_.session.PublishMonitorList();

  captureSize_ = {capture_->Width(), capture_->Height()};
  output_ = OutputSizeFor(captureSize_);
  if (req_.fallbackLevel.load() < 2 && !capture_->SlowMode() && d_.setupGpu)
    gpu_ = d_.setupGpu(*capture_, output_);
  cpu_.SetOutputSize(output_);
  Log("[cap] " + std::to_string(captureSize_.width) + "x" + std::to_string(captureSize_.height) + " -> " +
      std::to_string(output_.width) + "x" + std::to_string(output_.height) + " NV12 via " +
      (gpu_ ? "GPU" : "CPU (libyuv)"));

  if (!StartEncoder()) {
    d_.session.ReportToViewer("host video encoder failed to start");
    d_.session.RequestSessionEnd(SessionEndReason::StreamFailed);
    return RunEnd::Stop;
  }
  Log("[enc] using " + enc_.encoder->Name() + " " + std::to_string(output_.width) + "x" +
      std::to_string(output_.height) + " @" + std::to_string(kStreamFps) + "fps " +
      std::to_string(governor_.Bitrate() / 1000) + "kbps");
  if (d_.observer) d_.observer->EncoderStarted(enc_.encoder->Name(), output_, governor_.Bitrate());

  req_.keyFrame = true;
  pacer_.Start();
  period_.startUs = d_.clock.NowUs();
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

  const CaptureResult result = WaitAndDrain();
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

  if (pacer_.KeyFrameDue()) req_.keyFrame = true;

  bool idleRefresh = false;
  idleViewValid_ = false;
  // A compositor may hand over a new image of an unchanged screen. While the
  // exact still shows that picture, sending it would replace the still with a
  // lossy copy for good, since the idle refresh skips content it has sent.
  if (newImage_ && stillShown_ && stillHash_ && WholePictureHash() == stillHash_) {
    newImage_ = false;
    stillSerial_ = imageSerial_;
  }
  if (pacer_.IdleCheckDue(newImage_)) {
    ImageView image;
    std::optional<uint64_t> hash;
    if (IdleImage(image)) {
      const auto own = capture_->OwnWindowRects();
      const auto excluded =
          ScaleRects(own, captureSize_.width, captureSize_.height, output_.width, output_.height);
      hash = IdleHash(image.pixels, image.stride, image.width, image.height, excluded);
    }
    idleRefresh = pacer_.IdleChecked(hash) == IdleOutcome::Refresh;
    if (!idleRefresh) ++period_.sameContentSkips;
  }
  if (!pacer_.FrameDue(newImage_, req_.keyFrame.load(), idleRefresh)) return std::nullopt;

  // Congestion control from the video channel's send backlog.
  governor_.Observe(d_.video.BufferedAmount());
  const GovernorDecision decision = governor_.Decide(idleRefresh);
  if (decision.rateChanged) enc_.encoder->SetBitrate(governor_.Bitrate());
  if (decision.action == GovernorAction::SkipRefresh) return std::nullopt;
  if (decision.action == GovernorAction::Drop) {
    ++period_.drops;
    return std::nullopt;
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
    // Only the rows that changed since the last conversion are converted.
    frame = cpu_.Convert(capture_->View(), allChangedSince_ ? std::nullopt : changedSince_);
    convertedSerial_ = imageSerial_;
    changedSince_.reset();
    allChangedSince_ = false;
  } else {
    frame = {nullptr, &cpu_};
  }
  const bool imageWasNew = newImage_;
  newImage_ = false;
  const uint64_t frameSerial = imageSerial_;
  const int64_t convertEnd = d_.clock.NowUs();
  period_.convertUs += convertEnd - convertStart;
  TraceStage("host frame converted");

  // Encode: an idle refresh is one high-quality IDR.
  const int32_t bitrate = governor_.Bitrate();
  int32_t boosted = 0;
  if (idleRefresh) {
    boosted =
        static_cast<int32_t>(std::min<int64_t>(60000000, std::max<int64_t>(30000000, int64_t{bitrate} * 8)));
    enc_.encoder->SetBitrate(boosted);
  }
  const bool keyRequested = req_.keyFrame.exchange(false);
  const bool forceIdr = keyRequested || idleRefresh;
  if (forceIdr) pacer_.IdrForced();
  encoded_.clear();
  int64_t outTimestamp = timestampUs;
  const bool output = enc_.encoder->Encode(frame, timestampUs, forceIdr, encoded_, outTimestamp);
  if (idleRefresh) enc_.encoder->SetBitrate(bitrate);

  if (!output) {
    // The software encoder's rate control skips a frame now and then, most
    // often the one after an idle refresh's boosted IDR. What that frame
    // carried must not be lost: a last change would otherwise stay unseen
    // until the next once-a-second repeat. So the image stays waiting, a
    // key-frame request stays set, and a skipped idle refresh is tried again.
    if (!enc_.hardware) {
      if (imageWasNew) newImage_ = true;
      if (keyRequested) req_.keyFrame = true;
      if (idleRefresh) pacer_.RefreshNotSent();
    }
    if (enc_.hardware && ++hardwareSilent_ >= kHardwareSilentFrames && period_.frames == 0) {
      Log("[enc] hardware encoder produced no output, falling back to OpenH264");
      if (!CreateOpenH264Enc(output_.width, output_.height, bitrate, enc_, req_.keyFrame,
                             d_.createSoftwareEncoder)) {
        d_.session.ReportToViewer("host video encoder failed");
        d_.session.RequestSessionEnd(SessionEndReason::StreamFailed);
        return RunEnd::Stop;
      }
      hardwareSilent_ = 0;
      Log("[enc] using " + enc_.encoder->Name());
      if (d_.observer) d_.observer->HardwareEncoderReplaced();
    }
    return std::nullopt;
  }
  hardwareSilent_ = 0;
  period_.convertEncodeUs += d_.clock.NowUs() - convertStart;
  TraceStage("host frame encoded");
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
    if (libyuv::ARGBScale(view.pixels, view.stride, view.width, view.height, idleScaled_.data(),
                          output_.width * 4, output_.width, output_.height, libyuv::kFilterBox) != 0)
      return false;
    image = {idleScaled_.data(), output_.width * 4, output_.width, output_.height};
  }
  idleView_ = image;
  idleViewValid_ = true;
  return true;
}

std::optional<uint64_t> StreamRun::WholePictureHash() {
  ImageView image;
  if (idleViewValid_) {
    image = idleView_;
  } else if (!IdleImage(image)) {
    return std::nullopt;
  }
  return IdleHash(image.pixels, image.stride, image.width, image.height, {});
}

bool StreamRun::SendPayload(bool still, std::span<const uint8_t> payload, int64_t timestampUs, uint8_t type,
                            FrameSize size, uint32_t rawSize) {
  auto sink = [this](std::string_view chunk) {
    if (!d_.video.Send(chunk)) return false;
    governor_.Sent(chunk.size());
    return true;
  };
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
  IdleRefreshRecord record;
  const bool stills = req_.stillSupport.load();
  if (idleRefresh && stills) {
    ImageView image;
    if (idleViewValid_ || IdleImage(image)) {
      image = idleView_;
      const int64_t start = d_.clock.NowUs();
      still =
          PackStill(std::span<const uint8_t>(image.pixels, static_cast<size_t>(image.stride) * image.height),
                    image.width, image.height);
      record.stillPackUs = d_.clock.NowUs() - start;
      if (still.compressed.size() >= kStillMaxSendBytes) still.compressed.clear();
      // On a link measured slow the still would hold back the next change
      // for longer than it is worth: the refresh IDR alone stays on screen.
      if (!still.compressed.empty() && !governor_.StillFits(still.compressed.size())) {
        record.stillTooSlow = true;
        still.compressed.clear();
      }
    }
  }
  const bool stillFollows = !still.compressed.empty();
  const bool sameAsStill = stillShown_ && frameSerial == stillSerial_;
  const uint8_t type = stills && (stillFollows || sameAsStill) ? kFrameStartHidden : kFrameStart;
  SendPayload(false, encoded_, timestampUs, type, {}, 0);
  TraceStage("host frame sent");

  if (reportPending_ || period_.frames == 0) {
    d_.session.ReportToViewer("");
    reportPending_ = false;
  }
  pacer_.FrameSent(idleRefresh);
  ++period_.frames;
  period_.bytes += encoded_.size();

  if (idleRefresh) {
    record.idrBytes = encoded_.size();
    record.boostedBitrate = boostedRate;
    if (stillFollows && SendPayload(true, still.compressed, 0, 0, output_, still.rawSize)) {
      period_.bytes += still.compressed.size();
      stillShown_ = true;
      stillSerial_ = frameSerial;
      stillHash_ = WholePictureHash();
      record.stillSent = true;
      record.stillBytes = still.compressed.size();
    }
    Log(FormatIdleRefreshLine(record));
    if (d_.observer) d_.observer->IdleRefresh(record);
  }
  if (!sameAsStill && !stillFollows) stillShown_ = false;
}

void StreamRun::Statistics() {
  const int64_t end = d_.clock.NowUs();
  const int64_t elapsed = end - period_.startUs;
  if (elapsed < kSecond) return;
  StreamPeriod p;
  p.seconds = static_cast<double>(elapsed) / 1e6;
  p.frames = period_.frames;
  p.bytes = period_.bytes;
  p.targetBitrate = governor_.Bitrate();
  p.convertUs = period_.convertUs;
  p.convertEncodeUs = period_.convertEncodeUs;
  p.unchangedSkipped = capture_->UnchangedCount() - period_.unchangedAtStart;
  p.drops = period_.drops;
  p.sameContentSkips = period_.sameContentSkips;
  p.ownWindowChanges = period_.ownWindowChanges;
  p.queueUs = governor_.QueueUs();
  p.drainRate = governor_.DrainRate();
  d_.state.streamFps = static_cast<int32_t>(static_cast<double>(p.frames) / p.seconds + 0.5);
  Log(FormatPeriodLine(p));
  if (d_.observer) d_.observer->Period(p);
  period_ = Period{};
  period_.startUs = end;
  period_.unchangedAtStart = capture_->UnchangedCount();
}

void StreamRun::TakeResult(CaptureResult result) {
  if (result != CaptureResult::NewImage) return;
  TraceStage("host image captured");
  newImage_ = true;
  ++imageSerial_;
  if (const auto b = capture_->ChangedBounds()) {
    changedSince_ =
        changedSince_
            ? PixelRect{std::min(changedSince_->left, b->left), std::min(changedSince_->top, b->top),
                        std::max(changedSince_->right, b->right), std::max(changedSince_->bottom, b->bottom)}
            : *b;
  } else {
    allChangedSince_ = true;
  }
  const bool own = capture_->OwnWindowsOnly();
  if (own) ++period_.ownWindowChanges;
  pacer_.ImageCaptured(own);
}

CaptureResult StreamRun::WaitAndDrain() {
  // After a quiet spell the capture is asked to wait for a change until the
  // tick, so that a key's echo is taken when it appears rather than up to a
  // frame interval later.
  const int64_t now = d_.clock.NowUs();
  const int64_t untilTick = pacer_.NextTickUs() - now;
  if (!newImage_ && untilTick >= kMs && pacer_.SendsChangeAtOnce()) {
    const CaptureResult first = capture_->Acquire(static_cast<int>(untilTick / kMs));
    if (first == CaptureResult::Lost) return first;
    if (first == CaptureResult::NewImage) {
      TakeResult(first);
      pacer_.TickTakenEarly();
      return first;
    }
  }
  d_.clock.SleepUntilUs(pacer_.NextTickUs());
  pacer_.TickTaken();

  // Drain the capture so that the newest image is kept.
  CaptureResult result = CaptureResult::Timeout;
  for (int drained = 0; drained < kMaxDrainPerTick; ++drained) {
    result = capture_->Acquire(0);
    if (result != CaptureResult::NewImage && result != CaptureResult::Unchanged) break;
    TakeResult(result);
  }
  return result;
}

}  // namespace

std::string FormatPeriodLine(const StreamPeriod& p) {
  const double frames = static_cast<double>(p.frames);
  const double seconds = p.seconds > 0 ? p.seconds : 1;
  std::string line = "[host] " + std::to_string(static_cast<int64_t>(frames / seconds)) + " fps, " +
                     std::to_string(static_cast<int64_t>(static_cast<double>(p.bytes) * 8 / seconds / 1000)) +
                     " kbps, target " + std::to_string(p.targetBitrate / 1000) + " kbps, convert+enc " +
                     Decimal(p.frames ? Ms(p.convertEncodeUs) / frames : 0) + " ms/frame (convert " +
                     Decimal(p.frames ? Ms(p.convertUs) / frames : 0) + "), unchanged-skipped " +
                     std::to_string(p.unchangedSkipped) + ", drops " + std::to_string(p.drops);
  if (p.sameContentSkips)
    line += ", idle-refresh skipped (same content) " + std::to_string(p.sameContentSkips);
  if (p.ownWindowChanges) line += ", own-viewer-only changes " + std::to_string(p.ownWindowChanges);
  if (p.queueUs > 0)
    line += ", queue " + std::to_string(p.queueUs / 1000) + " ms at " +
            std::to_string(p.drainRate * 8 / 1000) + " kbps";
  return line;
}

std::string FormatIdleRefreshLine(const IdleRefreshRecord& r) {
  std::string line = "[host] idle refresh IDR " + std::to_string(r.idrBytes / 1024) + " KB at " +
                     std::to_string(r.boostedBitrate / 1000000) + " Mbps";
  if (r.stillSent)
    line += ", lossless still " + std::to_string(r.stillBytes / 1024) + " KB (" +
            std::to_string(r.stillPackUs / 1000) + " ms)";
  else if (r.stillTooSlow)
    line += ", no still (the link is too slow for it)";
  return line;
}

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
