#pragma once
// Takes the whole keyboard for one of the program's windows, so that the
// local window manager's key bindings (Alt+F4, Alt+Tab, the Super key) reach
// the window instead of acting on the local desktop. On X11 an active
// keyboard grab on the window.
#include <cstdint>
#include <memory>

namespace morvanta {

class KeyboardGrabber {
 public:
  virtual ~KeyboardGrabber() = default;
  // `display` is the native connection that created `window` (on X11 the
  // Xlib Display* of the toolkit's own connection: the grabbed keys go to the
  // connection that grabs, so no other one will do). False when refused:
  // another client holds the keyboard, the window is not viewable, or either
  // is null. Grabbing again while holding the grab keeps it.
  virtual bool Grab(void* display, uint64_t window) = 0;
  // Gives the keyboard back; nothing happens when this connection holds no
  // grab.
  virtual void Release(void* display) = 0;
};

// The grabber of this platform's windowing system.
std::unique_ptr<KeyboardGrabber> MakeKeyboardGrabber();

}  // namespace morvanta
