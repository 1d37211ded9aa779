#pragma once
// Names the program's native windows for the window manager: WM_CLASS on
// X11. The host recognises its own viewer and files windows by it.
#include <cstdint>
#include <memory>
#include <string>

namespace morvanta {

class WindowClassNamer {
 public:
  virtual ~WindowClassNamer() = default;
  // `display` is the native display connection that created `window` (on X11
  // the Xlib Display*; using the creator's connection keeps the request
  // ordered after the window's creation). False when either is null.
  virtual bool SetWindowClass(void* display, uint64_t window, const std::string& className) = 0;
  // Reads the class back as "instance" and "class"; false when unset.
  virtual bool GetWindowClass(void* display, uint64_t window, std::string* instance, std::string* className) = 0;
};

// The namer of this platform's windowing system.
std::unique_ptr<WindowClassNamer> MakeWindowClassNamer();

}  // namespace morvanta
