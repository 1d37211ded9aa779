/*
 * Reports an X display reachable only when DISPLAY is set, non-empty, and a connection opens.
 */
#include "platform/display.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace morvanta {

bool DisplayAvailable() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return false;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}

}  // namespace morvanta
