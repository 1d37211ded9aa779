#pragma once
// Screen capture of one monitor as top-down BGRA images: what the host's
// stream loop asks of a capture backend (the backends are made by
// platform/host_platform.h).
//
// One capture object belongs to one run of the stream loop and is used by the
// stream thread alone. Two modes: the normal one (fast, with change
// notification from the display server) and a slow plain-copy mode, chosen by
// the stream loop before Init.
#include <cstdint>
#include <optional>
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

// Where a capture publishes the monitors it found and learns which one to
// capture. The host keeps the list for the viewer's monitor menu; the
// capture's run may end, the list stays.
class MonitorChoice {
 public:
  // Publishes `monitors` (in the display server's order) and returns the
  // index of the one to capture: 0 for an empty list, else within the list.
  virtual int32_t Publish(std::vector<MonitorInfo> monitors) = 0;

 protected:
  ~MonitorChoice() = default;
};

// A borrowed view of the last captured image; valid until the next Acquire or
// Init of its capture.
struct ImageView {
  const uint8_t* pixels = nullptr;
  int32_t stride = 0;  // bytes per row
  int32_t width = 0;
  int32_t height = 0;
};

// What one Acquire found.
enum class CaptureResult {
  NewImage,   // a new image was copied (the first call after Init gives one)
  Unchanged,  // something arrived, but the image of this monitor did not change
  Timeout,    // nothing new within the time-out
  Lost,       // the capture failed (LastError says why); only Init recovers
};

// How a backend names its two modes, for the log and the viewer's problem
// texts ("<normal> failed: ... - using slower <slow>").
struct CaptureModeNames {
  std::string normal;
  std::string slow;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  // Starts (or restarts) capture of the monitor the MonitorChoice picks.
  // On failure LastError() says why.
  virtual bool Init() = 0;
  virtual CaptureResult Acquire(int timeoutMs) = 0;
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
  // The bounds of what the last NewImage changed, relative to the monitor;
  // nullopt when the backend does not know (then all of it counts as changed).
  virtual std::optional<PixelRect> ChangedBounds() const { return std::nullopt; }
  // Acquisitions that produced no changed image.
  virtual uint64_t UnchangedCount() const = 0;
  virtual std::string LastError() const = 0;
  // Visible own viewer and files windows intersected with the monitor,
  // relative to its left-top corner.
  virtual std::vector<PixelRect> OwnWindowRects() = 0;
};

}  // namespace morvanta
