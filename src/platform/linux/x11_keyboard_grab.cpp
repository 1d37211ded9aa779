// Active keyboard grabs on X11. While a client holds one, the server
// activates no passive key grab, which is how window managers bind their
// keys, so every key goes to the grabbing window.
#include <X11/Xlib.h>

#include "platform/keyboard_grab.h"

namespace morvanta {
namespace {

class X11KeyboardGrabber final : public KeyboardGrabber {
 public:
  bool Grab(void* display, uint64_t window) override {
    if (display == nullptr || window == 0) return false;
    auto* dpy = static_cast<Display*>(display);
    // Not owner_events: every key is reported to the grab window, whichever
    // of the program's windows the pointer is over.
    return XGrabKeyboard(dpy, static_cast<Window>(window), False, GrabModeAsync, GrabModeAsync, CurrentTime) ==
           GrabSuccess;
  }

  void Release(void* display) override {
    if (display == nullptr) return;
    auto* dpy = static_cast<Display*>(display);
    XUngrabKeyboard(dpy, CurrentTime);
    XFlush(dpy);
  }
};

}  // namespace

std::unique_ptr<KeyboardGrabber> MakeKeyboardGrabber() { return std::make_unique<X11KeyboardGrabber>(); }

}  // namespace morvanta
