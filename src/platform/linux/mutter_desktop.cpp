/*
 * Implements the GNOME Wayland capture and injector on a shared MutterDesktop. A capture's Init
 * reads the compositor's display state and publishes the monitor list to MonitorChoice. It then
 * starts a screen-cast session on the chosen monitor's connector and connects a PipeWire reader to
 * its node. Next it publishes the session, pointer target and desktop geometry as current, and
 * only then waits up to 5 s for the first picture. The injector reads that current entry on every
 * call, so input follows whichever session runs and is dropped while none does.
 */
#include "platform/linux/mutter_desktop.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/log.h"
#include "platform/linux/pipewire_frames.h"

namespace morvanta {
namespace {

// How often a waiting Acquire looks whether the compositor ended the session.
constexpr int kEndCheckMs = 100;
constexpr auto kFirstFrameWait = std::chrono::seconds(5);

// Bounds the union of all monitor rectangles; e.g. monitors at (0,0)-(1920,1080) and
// (1920,0)-(3200,1024) give (0,0)-(3200,1080), with a primary size of 1920x1080 from the first
// entry. An empty list gives a default geometry.
DesktopGeometry GeometryOf(const std::vector<MonitorInfo>& monitors) {
  DesktopGeometry geometry;
  if (monitors.empty()) return geometry;
  DesktopRect& v = geometry.virtualDesktop;
  v = {monitors[0].rect.left, monitors[0].rect.top, monitors[0].rect.right, monitors[0].rect.bottom};
  for (const MonitorInfo& m : monitors) {
    v.left = std::min(v.left, m.rect.left);
    v.top = std::min(v.top, m.rect.top);
    v.right = std::max(v.right, m.rect.right);
    v.bottom = std::max(v.bottom, m.rect.bottom);
  }
  // The list is ordered with the primary monitor first.
  geometry.primarySize = {0, 0, monitors[0].rect.Width(), monitors[0].rect.Height()};
  return geometry;
}

class MutterCapture final : public ScreenCapture {
 public:
  MutterCapture(MonitorChoice& monitors, std::shared_ptr<MutterDesktop> desktop)
      : monitors_(monitors), desktop_(std::move(desktop)) {}
  ~MutterCapture() override { Stop(); }

  bool Init() override {
    Stop();
    MutterDisplayState state;
    if (!desktop_->Bus().DisplayState(state, error_)) return false;
    MutterMonitorList list = MonitorsFromDisplayState(state);
    for (const std::string& reason : list.skipped) Log("[capture] monitor left out: " + reason);
    if (list.monitors.empty()) {
      error_ = "the desktop reports no monitor";
      return false;
    }
    // Publish returns the index picked for this list; clamping keeps any returned index inside it,
    // e.g. 3 with two monitors becomes 1.
    const int32_t index = std::clamp<int32_t>(monitors_.Publish(list.monitors), 0,
                                              static_cast<int32_t>(list.monitors.size()) - 1);
    monitorIndex_ = index;
    std::unique_ptr<MutterSession> session = desktop_->Bus().StartSession(list.connectors[index], error_);
    if (!session) return false;
    session_ = std::move(session);
    frames_ = ConnectPipeWireFrames(session_->NodeId(), error_);
    if (!frames_) {
      Stop();
      return false;
    }
    // Only a logical layout passes the monitor's scale on with the pointer target; otherwise
    // positions map at scale 1.
    const double streamScale = list.logicalLayout ? list.scales[index] : 1.0;
    // The session becomes current before the first picture arrives, so the injector can already
    // reach it while Init waits below.
    desktop_->SetCurrent(
        {session_, {session_->StreamPath(), list.monitors[index].rect, streamScale}, GeometryOf(list.monitors)});
    Log("[capture] GNOME screen-cast of " + list.connectors[index] + " (PipeWire node " +
        std::to_string(session_->NodeId()) + ")");
    // The size is known once the first picture is in: the stream loop sets
    // up its encoder from it right after Init. The compositor sends one as
    // the stream starts; that Acquire hands it over.
    frame_ = {};
    const auto deadline = std::chrono::steady_clock::now() + kFirstFrameWait;
    // Polls in 100 ms slices, so a session the compositor ends is noticed within one slice. It
    // gives up after 5 s or on a stream failure, and every failure stops the session again.
    for (;;) {
      if (std::string ended = session_->Ended(); !ended.empty()) {
        error_ = ended;
        Stop();
        return false;
      }
      const PipeWireFrames::Wait got = frames_->Take(frame_, kEndCheckMs);
      if (got == PipeWireFrames::Wait::Frame) break;
      if (got == PipeWireFrames::Wait::Failed || std::chrono::steady_clock::now() >= deadline) {
        error_ = got == PipeWireFrames::Wait::Failed ? frames_->Error() : "the desktop sent no picture within 5 s";
        Stop();
        return false;
      }
    }
    // The picture taken here is handed out by the next Acquire without any waiting.
    firstPending_ = true;
    return true;
  }

  CaptureResult Acquire(int timeoutMs) override {
    // Without a reader (Init failed or never ran) the capture is lost; an error from that Init is
    // kept rather than replaced.
    if (!frames_) {
      if (error_.empty()) error_ = "not started";
      return CaptureResult::Lost;
    }
    if (firstPending_) {
      firstPending_ = false;
      return CaptureResult::NewImage;
    }
    // The wait is split into slices of at most 100 ms, with a check for an ended session before
    // each; e.g. 250 ms waits 100, 100, then 50. A zero or negative timeout still takes one
    // zero-length look.
    int left = std::max(timeoutMs, 0);
    do {
      if (std::string ended = session_->Ended(); !ended.empty()) {
        error_ = ended;
        return CaptureResult::Lost;
      }
      const int slice = std::min(left, kEndCheckMs);
      switch (frames_->Take(frame_, slice)) {
        case PipeWireFrames::Wait::Frame:
          return CaptureResult::NewImage;
        case PipeWireFrames::Wait::Failed:
          error_ = frames_->Error();
          return CaptureResult::Lost;
        case PipeWireFrames::Wait::Timeout:
          break;
      }
      left -= slice;
    } while (left > 0);
    // Counts acquisitions that ended without a new picture.
    ++unchanged_;
    return CaptureResult::Timeout;
  }

  ImageView View() const override {
    if (frame_.pixels.empty()) return {};
    // Rows are packed: the stride is exactly four bytes per pixel of width.
    return {frame_.pixels.data(), frame_.width * 4, frame_.width, frame_.height};
  }
  int32_t Width() const override { return frame_.width; }
  int32_t Height() const override { return frame_.height; }
  int32_t MonitorIndex() const override { return monitorIndex_; }
  bool SlowMode() const override { return slow_; }
  // The compositor offers one way; the slow mode is the same capture.
  void SetSlowMode(bool slow) override { slow_ = slow; }
  bool DeviceChanged() const override { return false; }
  // Which windows are this program's is not known on Wayland.
  bool OwnWindowsOnly() const override { return false; }
  // The compositor's damage since the picture before.
  std::optional<PixelRect> ChangedBounds() const override {
    // Merges all damage rectangles into one bounding box; a frame without damage gives no bound.
    if (frame_.damage.empty()) return std::nullopt;
    PixelRect bounds = frame_.damage[0];
    for (const PixelRect& r : frame_.damage) {
      bounds = {std::min(bounds.left, r.left), std::min(bounds.top, r.top), std::max(bounds.right, r.right),
                std::max(bounds.bottom, r.bottom)};
    }
    return bounds;
  }
  uint64_t UnchangedCount() const override { return unchanged_; }
  std::string LastError() const override { return error_; }
  std::vector<PixelRect> OwnWindowRects() override { return {}; }

  const std::vector<PixelRect>& Damage() const { return frame_.damage; }

 private:
  void Stop() {
    // Dropping the pending first picture keeps a later Acquire from returning an image of a
    // stopped stream.
    firstPending_ = false;
    frames_.reset();
    // Clears the shared entry only if it still holds this session, so a newer capture's session is
    // not dropped.
    if (session_) desktop_->Clear(session_.get());
    session_.reset();  // stops the compositor's session (within the bus's call deadline)
  }

  // A reference: the MonitorChoice must outlive this capture.
  MonitorChoice& monitors_;
  std::shared_ptr<MutterDesktop> desktop_;
  std::shared_ptr<MutterSession> session_;
  std::unique_ptr<PipeWireFrames> frames_;
  PipeWireFrame frame_;
  int32_t monitorIndex_ = 0;
  bool slow_ = false;
  bool firstPending_ = false;
  uint64_t unchanged_ = 0;
  std::string error_;
};

// Reads the shared current entry on each call instead of holding a session, so it follows capture
// restarts. Wheel and Key go through the member mapper_, which ResetWheel resets; Move and Button
// use static mappings.
class MutterInjector final : public InputInjector {
 public:
  explicit MutterInjector(std::shared_ptr<MutterDesktop> desktop) : desktop_(std::move(desktop)) {}

  DesktopGeometry Geometry() override { return desktop_->Get().geometry; }
  void MovePointer(int32_t x, int32_t y) override {
    const MutterDesktop::Current current = desktop_->Get();
    // A move needs the session's pointer target, so it is mapped only while a session runs.
    if (current.session) Send(current, MutterInputMapper::Move(x, y, current.target));
  }
  void Button(PointerButton button, bool pressed) override {
    Send(desktop_->Get(), MutterInputMapper::Button(button, pressed));
  }
  void Wheel(int32_t delta, bool horizontal) override { Send(desktop_->Get(), mapper_.Wheel(delta, horizontal)); }
  void Key(ScanKey key, bool pressed) override { Send(desktop_->Get(), mapper_.Key(key, pressed)); }
  void ResetWheel() override { mapper_.ResetWheel(); }

 private:
  // Drops the call when no session runs or the mapper produced nothing for this input.
  static void Send(const MutterDesktop::Current& current, const std::optional<MutterInputCall>& call) {
    if (current.session && call) current.session->Notify(*call);
  }

  std::shared_ptr<MutterDesktop> desktop_;
  MutterInputMapper mapper_;
};

}  // namespace

std::unique_ptr<ScreenCapture> CreateMutterCapture(MonitorChoice& monitors, std::shared_ptr<MutterDesktop> desktop) {
  return std::make_unique<MutterCapture>(monitors, std::move(desktop));
}

std::unique_ptr<InputInjector> CreateMutterInjector(std::shared_ptr<MutterDesktop> desktop) {
  return std::make_unique<MutterInjector>(std::move(desktop));
}

// Precondition: the capture came from CreateMutterCapture, because the static_cast does not check
// its type.
std::vector<PixelRect> MutterCaptureDirtyRects(const ScreenCapture& capture) {
  return static_cast<const MutterCapture&>(capture).Damage();
}

}  // namespace morvanta
