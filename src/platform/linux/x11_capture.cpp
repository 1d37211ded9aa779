// Screen capture on X11. Normal mode: MIT-SHM copies (XShmGetImage) of the
// monitor's rectangle of the root window, with XDamage on the root window
// telling which areas changed; it needs a 32-bit BGRX screen. Slow mode: plain
// XGetImage on every second call, converted from whatever TrueColor format the
// screen has and compared byte for byte with the previous image. Monitors
// come from XRandR 1.5 (XRRGetMonitors, active monitors only); without them
// the whole root window is the one monitor.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "platform/linux/true_color.h"
#include "platform/linux/x11_capture.h"

namespace morvanta {
namespace {

// A chosen monitor narrower or shorter than this makes EnumerateAndSelect fail.
constexpr int32_t kMinMonitorSize = 16;
// OwnWindowRects rescans after this long even when no event marked the list stale.
constexpr auto kOwnWindowRescan = std::chrono::seconds(1);

// Xlib's default error handler ends the process. Errors on our capture
// connections are recorded instead; errors of other connections go to the
// handler that was there before.
std::mutex gErrorMutex;
// One entry per registered connection, 0 when no error is recorded; guarded by gErrorMutex because
// the handler is process-wide.
std::map<Display*, int> gErrorCodes;
XErrorHandler gPreviousHandler = nullptr;

// Errors of registered displays return before the previous handler, so they never reach Xlib's
// default one; the lock is released before the previous handler runs.
int RecordXError(Display* dpy, XErrorEvent* event) {
  {
    std::lock_guard<std::mutex> lock(gErrorMutex);
    auto it = gErrorCodes.find(dpy);
    if (it != gErrorCodes.end()) {
      it->second = event->error_code;
      return 0;
    }
  }
  return gPreviousHandler ? gPreviousHandler(dpy, event) : 0;
}

void RegisterDisplay(Display* dpy) {
  static std::once_flag installed;
  // The handler is installed once per process and never removed; later displays only add map
  // entries.
  std::call_once(installed, [] { gPreviousHandler = XSetErrorHandler(RecordXError); });
  std::lock_guard<std::mutex> lock(gErrorMutex);
  gErrorCodes[dpy] = 0;
}

void UnregisterDisplay(Display* dpy) {
  std::lock_guard<std::mutex> lock(gErrorMutex);
  gErrorCodes.erase(dpy);
}

// The error code recorded since the last call (0: none); clears it.
int TakeXError(Display* dpy) {
  std::lock_guard<std::mutex> lock(gErrorMutex);
  auto it = gErrorCodes.find(dpy);
  if (it == gErrorCodes.end()) return 0;
  return std::exchange(it->second, 0);
}

// The one layout the shared-memory path uses without conversion: 32 bits, little-endian, red in
// bits 16 to 23, green 8 to 15, blue 0 to 7.
bool IsBgrx(const XImage* image) {
  return image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
         image->green_mask == 0xff00 && image->blue_mask == 0xff;
}

class X11Capture final : public ScreenCapture {
 public:
  // monitors_ is a reference, so the MonitorChoice must outlive the capture.
  X11Capture(MonitorChoice& monitors, X11CaptureOptions options)
      : monitors_(monitors), options_(std::move(options)) {}
  ~X11Capture() override { Close(); }

  bool Init() override;
  CaptureResult Acquire(int timeoutMs) override;
  ImageView View() const override;

  int32_t Width() const override { return width_; }
  int32_t Height() const override { return height_; }
  int32_t MonitorIndex() const override { return monitorIndex_; }
  bool SlowMode() const override { return slow_; }
  void SetSlowMode(bool slow) override { slow_ = slow; }
  bool DeviceChanged() const override { return false; }  // one display server, no adapters
  bool OwnWindowsOnly() const override { return ownWindowsOnly_; }
  uint64_t UnchangedCount() const override { return unchanged_; }
  std::string LastError() const override { return lastError_; }
  // Not virtual; callers reach it through X11CaptureDirtyRects.
  std::vector<PixelRect> DirtyRects() const { return dirty_; }
  std::optional<PixelRect> ChangedBounds() const override { return changed_; }
  std::vector<PixelRect> OwnWindowRects() override;

 private:
  // Stores the message and returns false, so setup steps can return Fail(...) directly.
  bool Fail(std::string text) {
    lastError_ = std::move(text);
    return false;
  }
  bool OpenDisplay();
  // The slow mode's pixel format: the root window's visual, which must be
  // TrueColor.
  bool ReadScreenFormat();
  bool EnumerateAndSelect();
  bool SetUpShm();
  void ReleaseShm();
  void ReleaseShmImage(XImage*& image, XShmSegmentInfo& info);
  bool CreateShmImage(int32_t w, int32_t h, XImage*& image, XShmSegmentInfo& info);
  void Close();
  // Reads every pending event; true when damage was reported.
  bool DrainEvents(int timeoutMs);
  CaptureResult AcquireShm(int timeoutMs);
  CaptureResult AcquireSlow();
  bool GrabArea(const PixelRect& area);
  void RescanOwnWindows();

  MonitorChoice& monitors_;
  const X11CaptureOptions options_;

  Display* dpy_ = nullptr;
  Window root_ = 0;
  int damageEventBase_ = 0;
  bool randr_ = false;          // screen changes are reported
  bool randrMonitors_ = false;  // XRandR 1.5: the monitor list
  int randrEventBase_ = 0;
  Damage damage_ = 0;
  XserverRegion region_ = 0;

  // Normal mode: the monitor's image, and a second segment for grabbing only
  // the changed part of it.
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  XImage* part_ = nullptr;
  XShmSegmentInfo partShm_{};

  // Slow mode: the last image, the image being converted, the screen's
  // format and the pacing toggle.
  std::vector<uint8_t> slowBuffer_;
  std::vector<uint8_t> slowNext_;
  TrueColorFormat screenFormat_;
  bool slowToggle_ = false;

  PixelRect monitorRect_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t monitorIndex_ = 0;
  bool slow_ = false;
  // Makes the next Acquire deliver the whole monitor as new whether or not anything changed; set
  // by Init.
  bool forceNext_ = false;
  bool ownWindowsOnly_ = false;
  // Set by an RandR screen change; the shared-memory path then reports Lost until Init clears it.
  bool screenChanged_ = false;
  // Counts Unchanged results and is never reset.
  uint64_t unchanged_ = 0;
  std::string lastError_;
  std::vector<PixelRect> dirty_;
  std::optional<PixelRect> changed_;  // of the last NewImage

  // Own windows in desktop coordinates, rescanned when the window layout
  // changed (and at least every second, for class names set after mapping).
  std::vector<PixelRect> ownWindows_;
  bool ownWindowsStale_ = true;
  std::chrono::steady_clock::time_point ownWindowsScanned_{};
};

bool X11Capture::OpenDisplay() {
  // The connection is kept across Init calls, and with it the error-map entry.
  if (dpy_) return true;
  const char* name = options_.display.empty() ? nullptr : options_.display.c_str();
  dpy_ = XOpenDisplay(name);
  if (!dpy_) return Fail(std::string("cannot open X display ") + XDisplayName(name));
  RegisterDisplay(dpy_);
  root_ = DefaultRootWindow(dpy_);
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  // Older servers and some nested or remote ones lack XRandR or its monitor
  // list; they are captured as one monitor, the root window. The core query
  // comes first: libXrandr keeps (and never frees) its per-display record of
  // an extension the server lacks.
  int opcode = 0;
  int firstEvent = 0;
  randr_ = XQueryExtension(dpy_, RANDR_NAME, &opcode, &firstEvent, &errorBase) &&
           XRRQueryExtension(dpy_, &randrEventBase_, &errorBase) && XRRQueryVersion(dpy_, &major, &minor);
  // The monitor list needs 1.5 or later; a 1.4 server sets randr_ but is captured as the whole
  // root window.
  randrMonitors_ = randr_ && (major > 1 || (major == 1 && minor >= 5));
  if (randr_) XRRSelectInput(dpy_, root_, RRScreenChangeNotifyMask);
  // Top-level windows appearing, moving or going away invalidate the own-window list.
  XSelectInput(dpy_, root_, SubstructureNotifyMask);
  return true;
}

bool X11Capture::ReadScreenFormat() {
  XWindowAttributes attrs{};
  // Only the masks are read here; bit size and byte order come from each XGetImage result in
  // AcquireSlow.
  if (!XGetWindowAttributes(dpy_, root_, &attrs) || !attrs.visual) return Fail("root window unreadable");
  if (attrs.visual->c_class != TrueColor)
    return Fail("display visual is not TrueColor (class " + std::to_string(attrs.visual->c_class) + ")");
  screenFormat_ = {};
  screenFormat_.redMask = static_cast<uint32_t>(attrs.visual->red_mask);
  screenFormat_.greenMask = static_cast<uint32_t>(attrs.visual->green_mask);
  screenFormat_.blueMask = static_cast<uint32_t>(attrs.visual->blue_mask);
  return true;
}

bool X11Capture::EnumerateAndSelect() {
  int count = 0;
  // True asks for active monitors only; below 1.5 no request is sent and the fallback below
  // applies.
  XRRMonitorInfo* found = randrMonitors_ ? XRRGetMonitors(dpy_, root_, True, &count) : nullptr;
  std::vector<MonitorInfo> list;
  bool anyPrimary = false;
  for (int i = 0; found && i < count; ++i) {
    MonitorInfo m;
    if (char* atomName = found[i].name ? XGetAtomName(dpy_, found[i].name) : nullptr) {
      m.name = atomName;
      XFree(atomName);
    }
    // Rectangles are left, top, right, bottom, so a 1920x1080 monitor at x 1920 becomes {1920, 0,
    // 3840, 1080}.
    m.rect = {found[i].x, found[i].y, found[i].x + found[i].width, found[i].y + found[i].height};
    m.primary = found[i].primary != 0;
    anyPrimary = anyPrimary || m.primary;
    list.push_back(std::move(m));
  }
  if (found) XRRFreeMonitors(found);
  if (list.empty()) {
    XWindowAttributes root{};
    if (!XGetWindowAttributes(dpy_, root_, &root)) return Fail("no monitors found (root window unreadable)");
    // The root window as the one monitor, named screen and marked primary.
    list.push_back({"screen", {0, 0, root.width, root.height}, true});
    anyPrimary = true;
  }
  if (!anyPrimary) {
    // With no primary reported, the monitor at the desktop origin is marked primary; when none
    // sits there, none is.
    for (auto& m : list) m.primary = m.rect.left == 0 && m.rect.top == 0;
  }
  // The returned index is used straight into list, so it must lie within it.
  monitorIndex_ = monitors_.Publish(list);
  monitorRect_ = list[static_cast<size_t>(monitorIndex_)].rect;
  if (monitorRect_.Width() < kMinMonitorSize || monitorRect_.Height() < kMinMonitorSize)
    return Fail("monitor has no usable size");
  width_ = monitorRect_.Width();
  height_ = monitorRect_.Height();
  return true;
}

bool X11Capture::CreateShmImage(int32_t w, int32_t h, XImage*& image, XShmSegmentInfo& info) {
  // The default screen's visual and depth, so IsBgrx tests the layout the server will write into
  // the segment.
  Visual* visual = DefaultVisual(dpy_, DefaultScreen(dpy_));
  const int depth = DefaultDepth(dpy_, DefaultScreen(dpy_));
  info = {};
  info.shmid = -1;
  image = XShmCreateImage(dpy_, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &info,
                          static_cast<unsigned>(w), static_cast<unsigned>(h));
  if (!image) return Fail("XShmCreateImage failed");
  if (!IsBgrx(image)) {
    XDestroyImage(image);
    image = nullptr;
    return Fail("display pixel format is not 32-bit BGRX");
  }
  // One segment holds one full image: bytes_per_line times rows.
  info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(h),
                      IPC_CREAT | 0600);
  if (info.shmid < 0) {
    ReleaseShmImage(image, info);
    return Fail("shared memory segment could not be created");
  }
  void* addr = shmat(info.shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    ReleaseShmImage(image, info);
    return Fail("shared memory segment could not be attached");
  }
  info.shmaddr = image->data = static_cast<char*>(addr);
  info.readOnly = False;
  // Clears older errors so the check after XSync sees only the attach's.
  TakeXError(dpy_);
  const bool attached = XShmAttach(dpy_, &info);
  // XSync makes the server handle the attach, so its error, if any, is recorded before being read.
  XSync(dpy_, False);
  // Marked for removal now: it goes away with the last detach, even if we crash.
  shmctl(info.shmid, IPC_RMID, nullptr);
  if (!attached || TakeXError(dpy_) != 0) {
    // shmseg is cleared so ReleaseShmImage sends no detach for a segment the server did not
    // attach.
    info.shmseg = 0;
    ReleaseShmImage(image, info);
    return Fail("XShmAttach failed (is the X server on another machine?)");
  }
  return true;
}

void X11Capture::ReleaseShmImage(XImage*& image, XShmSegmentInfo& info) {
  // The server detaches first, then this process; an attached segment was already marked for
  // removal, so it goes away with this last detach.
  if (dpy_ && info.shmseg) {
    XShmDetach(dpy_, &info);
    XSync(dpy_, False);
  }
  if (info.shmaddr) shmdt(info.shmaddr);
  // A segment created but never attached here is removed by its id.
  if (info.shmid >= 0 && !info.shmaddr) shmctl(info.shmid, IPC_RMID, nullptr);
  if (image) {
    image->data = nullptr;  // not ours to free
    XDestroyImage(image);
  }
  image = nullptr;
  info = {};
  info.shmid = -1;
}

void X11Capture::ReleaseShm() {
  ReleaseShmImage(image_, shm_);
  ReleaseShmImage(part_, partShm_);
}

bool X11Capture::SetUpShm() {
  int major = 0;
  int minor = 0;
  Bool pixmaps = False;
  if (!XShmQueryVersion(dpy_, &major, &minor, &pixmaps)) return Fail("MIT-SHM not available on this display");
  int damageError = 0;
  if (!XDamageQueryExtension(dpy_, &damageEventBase_, &damageError)) return Fail("XDamage not available on this display");
  int fixesEvent = 0;
  int fixesError = 0;
  if (!XFixesQueryExtension(dpy_, &fixesEvent, &fixesError)) return Fail("XFixes not available on this display");
  // Both segments are rebuilt together, and only when the monitor size differs from the current
  // image; the same size reuses them.
  if (!image_ || image_->width != width_ || image_->height != height_) {
    ReleaseShm();
    if (!CreateShmImage(width_, height_, image_, shm_)) return false;
    if (!CreateShmImage(width_, height_, part_, partShm_)) {
      ReleaseShm();
      return false;
    }
  }
  // Damage object and region survive later Init calls; with XDamageReportNonEmpty a notify comes
  // when the damaged area becomes non-empty, and again only after XDamageSubtract empties it.
  if (!damage_) {
    damage_ = XDamageCreate(dpy_, root_, XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(dpy_, nullptr, 0);
  }
  return true;
}

bool X11Capture::Init() {
  // Every Init starts with a full image and a fresh own-window scan.
  forceNext_ = true;
  screenChanged_ = false;
  ownWindowsStale_ = true;
  if (!OpenDisplay()) return false;
  // Only the state after this point matters.
  DrainEvents(0);
  // Draining may have set it from events older than this Init; cleared again so only later changes
  // end the capture.
  screenChanged_ = false;
  if (!EnumerateAndSelect()) return false;
  if (slow_) {
    if (!ReadScreenFormat()) return false;
    // The buffer starts zeroed; forceNext_ still makes the first slow image count as new.
    slowBuffer_.assign(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4, 0);
    slowNext_.resize(slowBuffer_.size());
    slowToggle_ = false;
    return true;
  }
  if (!SetUpShm()) return false;
  // Drops damage from before the first grab, which the forced full image covers.
  XDamageSubtract(dpy_, damage_, None, None);
  XSync(dpy_, False);
  return true;
}

bool X11Capture::DrainEvents(int timeoutMs) {
  if (!dpy_) return false;
  // Waits on the connection's socket only when Xlib has nothing queued; a timeout or interrupt
  // just leads to an empty drain.
  if (timeoutMs > 0 && XPending(dpy_) == 0) {
    pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
    poll(&p, 1, timeoutMs);
  }
  bool damaged = false;
  while (XPending(dpy_) > 0) {
    XEvent event;
    XNextEvent(dpy_, &event);
    if (damage_ && event.type == damageEventBase_ + XDamageNotify) {
      damaged = true;
    } else if (randr_ && event.type == randrEventBase_ + RRScreenChangeNotify) {
      // Lets Xlib update its cached screen size before the capture is set up again.
      XRRUpdateConfiguration(&event);
      screenChanged_ = true;
    } else {
      ownWindowsStale_ = true;  // a top-level window was created, mapped, moved, ...
    }
  }
  return damaged;
}

CaptureResult X11Capture::Acquire(int timeoutMs) {
  return slow_ ? AcquireSlow() : AcquireShm(timeoutMs);
}

bool X11Capture::GrabArea(const PixelRect& area) {
  // A small change is fetched into the second segment and copied into place;
  // a large one straight into the image.
  const int64_t areaPixels = int64_t{area.Width()} * area.Height();
  const int64_t fullPixels = int64_t{width_} * height_;
  // The cut-off is half the monitor: on 1920x1080 a 1000x600 change (600000 of 2073600 pixels)
  // goes through part_, a 1920x600 one (1152000) is fetched whole.
  if (areaPixels * 2 >= fullPixels) {
    // The whole monitor is grabbed into image_ at its own size, from the monitor's corner.
    return XShmGetImage(dpy_, root_, image_, monitorRect_.left, monitorRect_.top, AllPlanes);
  }
  // part_ is as large as the monitor, so any area fits; its header is narrowed to the area for
  // this grab.
  part_->width = area.Width();
  part_->height = area.Height();
  part_->bytes_per_line = area.Width() * 4;  // the server writes rows without padding at 32 bits
  if (!XShmGetImage(dpy_, root_, part_, monitorRect_.left + area.left, monitorRect_.top + area.top, AllPlanes))
    return false;
  const size_t rowBytes = static_cast<size_t>(area.Width()) * 4;
  // Rows land at the area's offset in image_, whose rows use its own bytes_per_line.
  for (int32_t y = 0; y < area.Height(); ++y) {
    std::memcpy(image_->data + static_cast<ptrdiff_t>(area.top + y) * image_->bytes_per_line + area.left * 4,
                part_->data + static_cast<ptrdiff_t>(y) * part_->bytes_per_line, rowBytes);
  }
  return true;
}

CaptureResult X11Capture::AcquireShm(int timeoutMs) {
  // Lost when setup did not complete, such as after a failed Init.
  if (!dpy_ || !image_ || !damage_) return CaptureResult::Lost;
  const bool damaged = DrainEvents(timeoutMs);
  if (screenChanged_) {
    lastError_ = "screen capture interrupted (screen configuration changed)";
    return CaptureResult::Lost;
  }
  // Timeout when no damage arrived within timeoutMs and no full image is due.
  if (!damaged && !forceNext_) return CaptureResult::Timeout;

  const PixelRect monitor{0, 0, width_, height_};
  PixelRect bounds;
  dirty_.clear();
  if (damaged) {
    // Moves the gathered damage into region_ and empties it, so the next change raises a new
    // notify.
    XDamageSubtract(dpy_, damage_, None, region_);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(dpy_, region_, &count);
    for (int i = 0; rects && i < count; ++i) {
      // Damage is in root coordinates; it is shifted by the monitor's corner and clipped, so a
      // change on another monitor clips to empty and is skipped.
      PixelRect r{rects[i].x - monitorRect_.left, rects[i].y - monitorRect_.top,
                  rects[i].x - monitorRect_.left + rects[i].width, rects[i].y - monitorRect_.top + rects[i].height};
      r = Intersect(r, monitor);
      if (r.Empty()) continue;
      // bounds grows to the smallest rectangle holding every dirty rectangle.
      bounds = bounds.Empty() ? r
                              : PixelRect{std::min(bounds.left, r.left), std::min(bounds.top, r.top),
                                          std::max(bounds.right, r.right), std::max(bounds.bottom, r.bottom)};
      dirty_.push_back(r);
    }
    if (rects) XFree(rects);
  }

  ownWindowsOnly_ = false;
  if (!dirty_.empty()) {
    const auto own = OwnWindowRects();
    // True only when every dirty rectangle lies wholly inside one own window; a change spilling
    // one pixel past a window makes it false.
    ownWindowsOnly_ = !own.empty() && std::all_of(dirty_.begin(), dirty_.end(), [&](const PixelRect& d) {
      return std::any_of(own.begin(), own.end(), [&](const PixelRect& o) { return Contains(o, d); });
    });
  }
  // A forced image counts as a full change, while ownWindowsOnly_ keeps the value computed from
  // the real damage.
  if (forceNext_) {
    forceNext_ = false;
    bounds = monitor;
    dirty_.assign(1, monitor);
  }
  // Damage that all fell outside this monitor counts as unchanged.
  if (dirty_.empty()) {
    ++unchanged_;
    return CaptureResult::Unchanged;
  }
  // Only bounds, the union of the dirty rectangles, is fetched, not each rectangle.
  if (!GrabArea(bounds)) {
    lastError_ = "XShmGetImage failed (screen configuration changed?)";
    return CaptureResult::Lost;
  }
  changed_ = bounds;
  return CaptureResult::NewImage;
}

CaptureResult X11Capture::AcquireSlow() {
  if (!dpy_ || slowBuffer_.empty()) return CaptureResult::Lost;
  // Every second call does no work and reports Timeout, halving the rate of full-screen reads.
  if (slowToggle_) {
    slowToggle_ = false;
    return CaptureResult::Timeout;
  }
  slowToggle_ = true;
  // Events are still drained so the own-window list is marked stale when windows change.
  DrainEvents(0);
  ownWindowsOnly_ = false;
  changed_.reset();
  // A fresh image in the server's own format on each call, freed below after conversion.
  XImage* image = XGetImage(dpy_, root_, monitorRect_.left, monitorRect_.top, static_cast<unsigned>(width_),
                            static_cast<unsigned>(height_), AllPlanes, ZPixmap);
  if (!image) {
    lastError_ = "XGetImage failed (screen locked or resized?)";
    return CaptureResult::Lost;
  }
  TrueColorFormat format = screenFormat_;
  format.bitsPerPixel = image->bits_per_pixel;
  format.msbFirst = image->byte_order == MSBFirst;
  // Refuses formats ConvertRowToBgra cannot read, images smaller than asked for, and rows shorter
  // than width_ pixels: 1920 pixels at 24 bits need at least 5760 bytes.
  if (!CanConvert(format) || image->width < width_ || image->height < height_ ||
      static_cast<int64_t>(image->bytes_per_line) * 8 < int64_t{width_} * format.bitsPerPixel) {
    XDestroyImage(image);
    lastError_ = "screen pixel format not supported (" + std::to_string(format.bitsPerPixel) + " bits per pixel)";
    return CaptureResult::Lost;
  }
  const size_t rowBytes = static_cast<size_t>(width_) * 4;
  for (int32_t y = 0; y < height_; ++y) {
    ConvertRowToBgra(format, reinterpret_cast<const uint8_t*>(image->data) + static_cast<ptrdiff_t>(y) * image->bytes_per_line,
                     width_, slowNext_.data() + y * rowBytes);
  }
  XDestroyImage(image);
  // Whole-image comparison; any difference makes the full monitor dirty.
  const bool differs = forceNext_ || slowNext_ != slowBuffer_;
  forceNext_ = false;
  // Swapping keeps both buffers allocated, so the next conversion writes into the older image
  // without reallocating.
  if (differs) slowBuffer_.swap(slowNext_);
  if (!differs) {
    ++unchanged_;
    return CaptureResult::Unchanged;
  }
  dirty_.assign(1, PixelRect{0, 0, width_, height_});
  return CaptureResult::NewImage;
}

ImageView X11Capture::View() const {
  if (slow_) {
    if (slowBuffer_.empty()) return {};
    // Slow-mode rows are packed at width times 4 bytes; normal mode uses the image's own stride.
    return {slowBuffer_.data(), width_ * 4, width_, height_};
  }
  if (!image_) return {};
  return {reinterpret_cast<const uint8_t*>(image_->data), image_->bytes_per_line, width_, height_};
}

// The client window under a top-level window: the window itself when it has
// a class hint, else one of its children that has one (under a reparenting
// window manager the top-level is the frame).
Window FindClient(Display* dpy, Window top, std::string& className) {
  XClassHint hint{};
  // XGetClassHint allocates both strings; they are freed once the class is copied.
  if (XGetClassHint(dpy, top, &hint)) {
    className = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return top;
  }
  Window rootReturn = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  Window client = 0;
  // Only direct children are searched, and the first with a class hint wins.
  if (XQueryTree(dpy, top, &rootReturn, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !client; ++i) {
      if (XGetClassHint(dpy, children[i], &hint)) {
        className = hint.res_class ? hint.res_class : "";
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        client = children[i];
      }
    }
    if (children) XFree(children);
  }
  return client;
}

bool Iconic(Display* dpy, Window window) {
  // only_if_exists is True, so no atom is created; without WM_STATE nothing counts as iconic.
  const Atom wmState = XInternAtom(dpy, "WM_STATE", True);
  if (wmState == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  bool iconic = false;
  if (XGetWindowProperty(dpy, window, wmState, 0, 1, False, wmState, &type, &format, &items, &after, &data) ==
          Success &&
      data) {
    // The state is WM_STATE's first 32-bit item, which Xlib hands back as a long.
    iconic = format == 32 && items >= 1 && *reinterpret_cast<long*>(data) == IconicState;
  }
  if (data) XFree(data);
  return iconic;
}

// Lists the viewable InputOutput top-level windows whose client has class KVXViewer or KVXFiles
// and is not iconic, in root coordinates.
void X11Capture::RescanOwnWindows() {
  ownWindows_.clear();
  ownWindowsStale_ = false;
  ownWindowsScanned_ = std::chrono::steady_clock::now();
  Window rootReturn = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy_, root_, &rootReturn, &parent, &children, &n)) return;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(dpy_, children[i], &attrs) || attrs.map_state != IsViewable ||
        attrs.c_class != InputOutput)
      continue;
    std::string className;
    const Window client = FindClient(dpy_, children[i], className);
    if (!client || (className != "KVXViewer" && className != "KVXFiles") || Iconic(dpy_, client)) continue;
    XWindowAttributes clientAttrs{};
    // The client's own size is used, not the frame's; when the top-level is the client its
    // attributes are reused.
    if (client != children[i] && !XGetWindowAttributes(dpy_, client, &clientAttrs)) continue;
    if (client == children[i]) clientAttrs = attrs;
    int x = 0;
    int y = 0;
    Window child = 0;
    // The client's origin in root coordinates, so the rectangle covers the client area inside any
    // frame.
    if (!XTranslateCoordinates(dpy_, client, root_, 0, 0, &x, &y, &child)) continue;
    ownWindows_.push_back({x, y, x + clientAttrs.width, y + clientAttrs.height});
  }
  if (children) XFree(children);
}

std::vector<PixelRect> X11Capture::OwnWindowRects() {
  if (!dpy_) return {};
  // Rescans when events marked the list stale or more than a second has passed.
  if (ownWindowsStale_ || std::chrono::steady_clock::now() - ownWindowsScanned_ > kOwnWindowRescan)
    RescanOwnWindows();
  const PixelRect monitor = monitorRect_;
  std::vector<PixelRect> result;
  for (const auto& w : ownWindows_) {
    const PixelRect r = Intersect(w, monitor);
    if (r.Empty()) continue;
    // Clipped to the monitor and made relative to its corner, the same space as DirtyRects.
    result.push_back({r.left - monitor.left, r.top - monitor.top, r.right - monitor.left, r.bottom - monitor.top});
  }
  return result;
}

void X11Capture::Close() {
  if (!dpy_) return;
  // Shared memory is detached while the connection is still open, since ReleaseShmImage talks to
  // the server.
  ReleaseShm();
  if (damage_) XDamageDestroy(dpy_, damage_);
  if (region_) XFixesDestroyRegion(dpy_, region_);
  damage_ = 0;
  region_ = 0;
  XSync(dpy_, False);
  // dpy_ is cleared before closing, and the error entry is removed only after XCloseDisplay, so
  // errors during the close are still recorded instead of reaching the previous handler.
  Display* closing = std::exchange(dpy_, nullptr);
  XCloseDisplay(closing);
  UnregisterDisplay(closing);
}

}  // namespace

std::unique_ptr<ScreenCapture> CreateX11Capture(MonitorChoice& monitors, const X11CaptureOptions& options) {
  return std::make_unique<X11Capture>(monitors, options);
}

std::vector<PixelRect> X11CaptureDirtyRects(const ScreenCapture& capture) {
  // Valid only for objects made by CreateX11Capture; the cast is unchecked.
  return static_cast<const X11Capture&>(capture).DirtyRects();
}

}  // namespace morvanta
