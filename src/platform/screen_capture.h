#pragma once
// Screen capture of one monitor as top-down BGRA images, and the list of
// monitors the viewer can choose from.
//
// One capture object belongs to one run of the stream loop and is used by the
// stream thread alone. Two modes: the normal one (fast, with change
// notification from the display server) and a slow plain-copy mode, chosen by
// the stream loop before Init. The published monitor list outlives the runs
// and is shared with the control-channel handler.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace morvanta {

// Left and top inclusive, right and bottom exclusive.
struct PixelRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;

  int32_t Width() const { return right - left; }
  int32_t Height() const { return bottom - top; }
  bool Empty() const { return right <= left || bottom <= top; }
  bool operator==(const PixelRect&) const = default;
};

PixelRect Intersect(const PixelRect& a, const PixelRect& b);
// Inclusive on all four edges.
bool Contains(const PixelRect& outer, const PixelRect& inner);

struct MonitorInfo {
  std::string name;  // UTF-8
  PixelRect rect;    // in desktop coordinates
  bool primary = false;
};

// The published monitor list with its selected index and rect, all under one
// lock (the monitor lock), held only for copies.
class MonitorRegistry {
 public:
  struct Snapshot {
    std::vector<MonitorInfo> list;
    int32_t current = 0;
    PixelRect rect;
  };

  // Clamps `requested` to the enumeration (negative gives 0, beyond the end
  // the last one), writes the choice back to `requested`, and publishes the
  // new list with it. Returns the selected index (0 for an empty list).
  int32_t Select(std::vector<MonitorInfo> monitors, std::atomic<int32_t>& requested);

  Snapshot Get() const;
  int32_t Count() const;
  PixelRect SelectedRect() const;
  int32_t SelectedIndex() const { return selectedIndex_.load(); }

 private:
  mutable std::mutex mutex_;
  Snapshot published_;
  std::atomic<int32_t> selectedIndex_{0};
};

// A borrowed view of the last captured image; valid until the next Acquire or
// Init of its capture.
struct ImageView {
  const uint8_t* pixels = nullptr;
  int32_t stride = 0;  // bytes per row
  int32_t width = 0;
  int32_t height = 0;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  // Starts (or restarts) capture of the monitor chosen by the requested index.
  // On failure LastError() says why.
  virtual bool Init() = 0;
  // -1 error (LastError set; only Init recovers), 0 nothing new within the
  // time-out, 1 a new image was copied, 2 something arrived but the image of
  // this monitor did not change. The first call after Init returns 1.
  virtual int Acquire(int timeoutMs) = 0;
  // The current image as top-down BGRA rows, width * 4 bytes each.
  virtual bool ReadPixels(std::vector<uint8_t>& bgra) = 0;
  // The current image without a copy; pixels is null when there is none.
  virtual ImageView View() const = 0;

  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  virtual int32_t MonitorIndex() const = 0;
  // The slow plain-copy mode; set before Init, never cleared within a run.
  virtual bool SlowMode() const = 0;
  virtual void SetSlowMode(bool slow) = 0;
  // Init had to drop its device because the monitor moved to another one.
  virtual bool DeviceChanged() const = 0;
  // The last acquisition's changes all lay inside this program's own viewer
  // or files windows.
  virtual bool OwnWindowsOnly() const = 0;
  // Acquisitions that produced no changed image.
  virtual uint64_t UnchangedCount() const = 0;
  virtual std::string LastError() const = 0;
  // The changed areas of the last acquisition that returned 1, relative to
  // the monitor (empty when the mode does not know them).
  virtual std::vector<PixelRect> DirtyRects() const = 0;
  // Visible own viewer and files windows intersected with the monitor,
  // relative to its left-top corner.
  virtual std::vector<PixelRect> OwnWindowRects() = 0;
};

struct CaptureOptions {
  // The display to connect to; empty: the default one.
  std::string display;
};

// The capture backend of this platform. `requestedMonitor` and `monitors` are
// process-wide and outlive the capture.
std::unique_ptr<ScreenCapture> CreateScreenCapture(MonitorRegistry& monitors, std::atomic<int32_t>& requestedMonitor,
                                                   const CaptureOptions& options = {});

}  // namespace morvanta
