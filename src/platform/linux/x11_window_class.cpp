#include "platform/linux/x11_window_class.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

namespace morvanta::platform {

bool SetX11WindowClass(void* display, uint64_t window, const std::string& className) {
  if (display == nullptr || window == 0 || className.empty()) return false;
  auto* dpy = static_cast<Display*>(display);
  // XClassHint takes non-const strings; hand it private copies.
  std::vector<char> instance(className.begin(), className.end());
  instance.push_back('\0');
  std::vector<char> cls = instance;
  XClassHint hint;
  hint.res_name = instance.data();
  hint.res_class = cls.data();
  XSetClassHint(dpy, static_cast<Window>(window), &hint);
  XFlush(dpy);
  return true;
}

bool GetX11WindowClass(void* display, uint64_t window, std::string* instance, std::string* className) {
  if (display == nullptr || window == 0) return false;
  XClassHint hint{nullptr, nullptr};
  if (XGetClassHint(static_cast<Display*>(display), static_cast<Window>(window), &hint) == 0) return false;
  if (instance != nullptr) *instance = hint.res_name ? hint.res_name : "";
  if (className != nullptr) *className = hint.res_class ? hint.res_class : "";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return true;
}

}  // namespace morvanta::platform
