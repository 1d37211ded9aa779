#pragma once
// Fakes around the stream loop: a clock that jumps instead of sleeping, a
// scripted screen, an encoder that records what it was asked, a video channel
// that records what was sent, and the session around them.
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/stream_loop.h"

namespace morvanta::test {

class FakeClock final : public StreamClock {
 public:
  int64_t NowUs() override { return now; }
  int64_t WallUs() override { return 1700000000000000 + now; }
  void SleepUntilUs(int64_t t) override { Advance(std::max<int64_t>(0, t - now)); }
  void SleepForUs(int64_t us) override { Advance(us); }

  void Advance(int64_t us) {
    now += us;
    if (onTime) onTime(now);
  }

  int64_t now = 5000000;  // any start; the loop keeps its own timers
  std::function<void(int64_t)> onTime;
};

// A screen of one colour per pixel row pattern; changes are scripted.
class FakeCapture final : public ScreenCapture {
 public:
  FakeCapture(int32_t w, int32_t h) : width(w), height(h), pixels(static_cast<size_t>(w) * h * 4, 0x40) {}
  ~FakeCapture() override {
    if (slowOnExit) *slowOnExit = slow;
  }

  bool Init() override {
    ++inits;
    if (initFailures > 0) {
      --initFailures;
      return false;
    }
    force = true;
    lost = false;
    return true;
  }
  CaptureResult Acquire(int timeoutMs) override {
    ++acquires;
    if (lost) return CaptureResult::Lost;  // until the next successful Init
    // A change scheduled within the wait ends it, as the display server's
    // damage report wakes the real capture.
    if (!force && !changed && waitClock && changeAt > waitClock->now && timeoutMs > 0 &&
        changeAt <= waitClock->now + int64_t{timeoutMs} * 1000) {
      waitClock->Advance(changeAt - waitClock->now);
      Paint(changeValue);
    }
    if (force || changed) {
      reported = force ? std::nullopt : bounds;
      force = false;
      changed = false;
      bounds.reset();
      return CaptureResult::NewImage;
    }
    return CaptureResult::Timeout;
  }
  ImageView View() const override { return {pixels.data(), width * 4, width, height}; }
  int32_t Width() const override { return width; }
  int32_t Height() const override { return height; }
  int32_t MonitorIndex() const override { return monitorIndex; }
  bool SlowMode() const override { return slow; }
  void SetSlowMode(bool s) override { slow = s; }
  bool DeviceChanged() const override { return false; }
  bool OwnWindowsOnly() const override { return ownOnly; }
  uint64_t UnchangedCount() const override { return 0; }
  std::string LastError() const override { return error; }
  std::vector<PixelRect> OwnWindowRects() override { return own; }

  // Fills the screen with one byte value; the next Acquire reports it.
  void Paint(uint8_t value) {
    std::memset(pixels.data(), value, pixels.size());
    changed = true;
    bounds.reset();
  }
  // Fills rows [top, bottom) and reports them as the change's bounds, as the
  // display server's damage does (widened to a band of whole rows).
  void PaintRows(int32_t top, int32_t bottom, uint8_t value) {
    const size_t row = static_cast<size_t>(width) * 4;
    std::memset(pixels.data() + row * static_cast<size_t>(top), value,
                row * static_cast<size_t>(bottom - top));
    changed = true;
    const PixelRect band{0, top, width, bottom};
    bounds =
        bounds ? PixelRect{0, std::min(bounds->top, top), width, std::max(bounds->bottom, bottom)} : band;
  }
  std::optional<PixelRect> ChangedBounds() const override { return reported; }

  int32_t width;
  int32_t height;
  std::vector<uint8_t> pixels;
  int32_t monitorIndex = 0;
  bool slow = false;
  bool force = false;
  bool changed = false;
  bool lost = false;
  bool ownOnly = false;
  int initFailures = 0;
  int inits = 0;
  int acquires = 0;
  std::string error = "no screen";
  std::vector<PixelRect> own;
  bool* slowOnExit = nullptr;         // where the mode is left when the run drops the capture
  std::optional<PixelRect> bounds;    // of the change not yet acquired
  std::optional<PixelRect> reported;  // of the last NewImage
  FakeClock* waitClock = nullptr;     // set: Acquire with a time-out can wait for changeAt
  int64_t changeAt = 0;
  uint8_t changeValue = 0;
};

struct EncodeCall {
  int64_t timeUs;
  bool forceIdr;
  int32_t bitrate;  // in effect for this frame
  uint8_t firstLuma;
  uint64_t nv12Hash;  // of the whole frame
};

inline uint64_t HashBytes(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// What the encoders of a run were asked (outlives the encoders).
struct EncoderRecord {
  std::vector<EncodeCall> calls;
  std::vector<int32_t> bitrates;  // every SetBitrate
  size_t outputBytes = 1000;
  // Output as large as the bit rate gives for one frame at 60 per second.
  bool sizeFromBitrate = false;
  // Calls (counted from 0) that give no output, as a rate control that skips.
  std::function<bool(size_t call)> skip;
};

class FakeEncoder final : public IEnc {
 public:
  FakeEncoder(std::string name, FakeClock& clock, int32_t bitrate, EncoderRecord& record, bool silent,
              size_t frameBytes = 0)
      : name_(std::move(name)),
        clock_(clock),
        bitrate_(bitrate),
        record_(record),
        silent_(silent),
        frameBytes(frameBytes) {}
  std::string Name() const override { return name_; }
  bool Encode(const EncoderInput& frame, int64_t ts, bool forceIdr, std::vector<uint8_t>& out,
              int64_t& outTs) override {
    const uint8_t* nv12 = frame.Nv12();
    record_.calls.push_back({clock_.now, forceIdr, bitrate_, nv12 ? nv12[0] : uint8_t{0},
                             nv12 ? HashBytes(nv12, frameBytes) : 0});
    if (silent_ || !nv12) return false;
    if (record_.skip && record_.skip(record_.calls.size() - 1)) return false;
    out.assign(record_.sizeFromBitrate ? static_cast<size_t>(bitrate_ / 8 / 60) : record_.outputBytes, 0xAB);
    outTs = ts;
    return true;
  }
  void SetBitrate(int32_t bps) override {
    bitrate_ = bps;
    record_.bitrates.push_back(bps);
  }

 private:
  std::string name_;
  FakeClock& clock_;
  int32_t bitrate_;
  EncoderRecord& record_;
  bool silent_;

 public:
  size_t frameBytes;  // NV12 bytes of a frame, for the hash
};

struct SentMessage {
  int64_t timeUs;
  std::string data;
};

class FakeVideo final : public StreamChannel {
 public:
  explicit FakeVideo(FakeClock& clock) : clock_(clock) {}
  bool IsOpen() const override { return open; }
  // With a link rate, the backlog is what was sent and has not yet left at
  // that rate; otherwise the value set by the test.
  uint64_t BufferedAmount() const override {
    if (linkBytesPerSecond == 0) return buffered;
    Drain();
    return queued_;
  }
  bool Send(std::string_view chunk) override {
    messages.push_back({clock_.now, std::string(chunk)});
    if (linkBytesPerSecond) {
      Drain();
      queued_ += chunk.size();
      queueAtSend.push_back({clock_.now, static_cast<int64_t>(queued_ * 1000000 / linkBytesPerSecond)});
    }
    return true;
  }
  // First chunks only: frames (type 0 or 4) and stills (type 2).
  std::vector<SentMessage> Starts(uint8_t type) const {
    std::vector<SentMessage> out;
    for (const auto& m : messages)
      if (!m.data.empty() && static_cast<uint8_t>(m.data[0]) == type) out.push_back(m);
    return out;
  }

  bool open = true;
  uint64_t buffered = 0;
  uint64_t linkBytesPerSecond = 0;
  // With a link rate: when each message was sent and how long its last byte
  // waits before it leaves.
  std::vector<std::pair<int64_t, int64_t>> queueAtSend;
  int64_t LongestQueueUs(int64_t from, int64_t to) const {
    int64_t longest = 0;
    for (const auto& [at, wait] : queueAtSend)
      if (at >= from && at < to) longest = std::max(longest, wait);
    return longest;
  }
  std::vector<SentMessage> messages;

 private:
  void Drain() const {
    const int64_t now = clock_.now;
    if (drainedAt_ == 0) drainedAt_ = now;
    const uint64_t leaving = static_cast<uint64_t>(now - drainedAt_) * linkBytesPerSecond / 1000000;
    if (leaving == 0) return;
    queued_ -= std::min(queued_, leaving);
    drainedAt_ = now;
  }

  FakeClock& clock_;
  mutable uint64_t queued_ = 0;
  mutable int64_t drainedAt_ = 0;
};

class FakeSession final : public StreamSession {
 public:
  void ReportToViewer(const std::string& text) override {
    if (text == last) return;
    last = text;
    reports.push_back(text);
  }
  void PublishMonitorList() override { ++published; }
  void RequestSessionEnd(SessionEndReason reason) override { endReason = reason; }

  std::vector<std::string> reports;
  std::string last;
  int published = 0;
  std::optional<SessionEndReason> endReason;
};

// What a run reported besides its log lines.
class RecordingObserver final : public StreamObserver {
 public:
  void EncoderStarted(const std::string& name, FrameSize size, int32_t bitrate) override {
    encoders.push_back(name + " " + std::to_string(size.width) + "x" + std::to_string(size.height) + " " +
                       std::to_string(bitrate));
  }
  void Period(const StreamPeriod& period) override { periods.push_back(period); }
  void IdleRefresh(const IdleRefreshRecord& record) override { refreshes.push_back(record); }
  void HardwareEncoderReplaced() override { ++hardwareReplaced; }

  uint64_t Sum(uint64_t StreamPeriod::*field) const {
    uint64_t total = 0;
    for (const auto& p : periods) total += p.*field;
    return total;
  }

  std::vector<std::string> encoders;
  std::vector<StreamPeriod> periods;
  std::vector<IdleRefreshRecord> refreshes;
  int hardwareReplaced = 0;
};

}  // namespace morvanta::test
