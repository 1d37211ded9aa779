// Input injection on X11 through the XTEST extension: the events reach the
// server's input pipeline like a device's, so grabs, focus and the keymap act
// on them as on local hardware. Keys go by X keycode (platform/native_keys,
// the key table's native column), buttons 1 (left), 3 (right) and 2 (middle), wheels as
// clicks of buttons 4/5 (up/down) and 6/7 (left/right).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>

#include "platform/input_injector.h"
#include "platform/native_keys.h"

namespace morvanta {
namespace {

class X11InputInjector final : public InputInjector {
 public:
  explicit X11InputInjector(Display* dpy) : dpy_(dpy) {
    XDisplayKeycodes(dpy_, &minKeycode_, &maxKeycode_);
  }
  ~X11InputInjector() override { XCloseDisplay(dpy_); }

  DesktopGeometry Geometry() override {
    // Asked each time: the screen may have been resized since the last move.
    const Window root = DefaultRootWindow(dpy_);
    DesktopGeometry g;
    Window ignoredRoot = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (XGetGeometry(dpy_, root, &ignoredRoot, &x, &y, &width, &height, &border, &depth))
      g.virtualDesktop = {0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
    g.primarySize = g.virtualDesktop;
    int count = 0;
    if (XRRMonitorInfo* monitors = XRRGetMonitors(dpy_, root, True, &count)) {
      int chosen = count > 0 ? 0 : -1;  // the first monitor when none is primary
      for (int i = 0; i < count; ++i)
        if (monitors[i].primary) chosen = i;
      if (chosen >= 0) g.primarySize = {0, 0, monitors[chosen].width, monitors[chosen].height};
      XRRFreeMonitors(monitors);
    }
    return g;
  }

  void MovePointer(int32_t x, int32_t y) override {
    // Screen -1: the screen the pointer is on (there is one).
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    Sync();
  }

  void Button(PointerButton button, bool pressed) override {
    static constexpr unsigned kXButton[] = {1, 3, 2};
    XTestFakeButtonEvent(dpy_, kXButton[static_cast<int>(button)], pressed ? True : False, CurrentTime);
    Sync();
  }

  void Wheel(int32_t delta, bool horizontal) override {
    WheelNotches& axis = horizontal ? horizontal_ : vertical_;
    const int32_t notches = axis.Add(delta);
    // Away from the user: up (4); right: 7.
    const unsigned button = horizontal ? (notches > 0 ? 7 : 6) : (notches > 0 ? 4 : 5);
    for (int32_t i = 0; i < std::abs(notches); ++i) {
      XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
      XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    }
    Sync();
  }

  void Key(ScanKey key, bool pressed) override {
    const std::optional<uint32_t> native = NativeKeyForScanKey(key);
    if (!native) return;
    const int keycode = static_cast<int>(*native);
    // A keycode outside the server's range would be a protocol error.
    if (keycode < minKeycode_ || keycode > maxKeycode_) return;
    XTestFakeKeyEvent(dpy_, static_cast<unsigned>(keycode), pressed ? True : False, CurrentTime);
    Sync();
  }

  // Waits until the server has taken the event: whatever happens next on the
  // host (a capture, a query) sees its effect.
  void Sync() { XSync(dpy_, False); }

  void ResetWheel() override {
    vertical_.Reset();
    horizontal_.Reset();
  }

 private:
  Display* dpy_;
  int minKeycode_ = 8;
  int maxKeycode_ = 255;
  WheelNotches vertical_;
  WheelNotches horizontal_;
};

}  // namespace

std::unique_ptr<InputInjector> CreateInputInjector(const InputInjectorOptions& options, std::string& error) {
  Display* dpy = XOpenDisplay(options.display.empty() ? nullptr : options.display.c_str());
  if (dpy == nullptr) {
    error = "cannot open the X display";
    return nullptr;
  }
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &eventBase, &errorBase, &major, &minor)) {
    XCloseDisplay(dpy);
    error = "the X server has no XTEST extension";
    return nullptr;
  }
  // Injected events act even while another client holds a server grab.
  XTestGrabControl(dpy, True);
  return std::make_unique<X11InputInjector>(dpy);
}

}  // namespace morvanta
