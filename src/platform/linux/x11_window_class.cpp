// WM_CLASS of X11 windows (ICCCM): both the instance and the class part
// become the program's class name.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

#include "platform/window_class_namer.h"

namespace morvanta {
namespace {

// Implements WindowClassNamer over Xlib; the display arrives as an opaque pointer and is cast to
// Display*.
class X11WindowClassNamer final : public WindowClassNamer {
 public:
  bool SetWindowClass(void* display, uint64_t window, const std::string& className) override {
    if (display == nullptr || window == 0 || className.empty()) return false;
    auto* dpy = static_cast<Display*>(display);
    // XClassHint takes non-const strings; hand it private copies.
    std::vector<char> instance(className.begin(), className.end());
    // The terminator lets res_name be read as a C string; the next line copies the whole buffer.
    instance.push_back('\0');
    // A separate buffer for res_class, so the two hint fields never share one array.
    std::vector<char> cls = instance;
    XClassHint hint;
    hint.res_name = instance.data();
    hint.res_class = cls.data();
    XSetClassHint(dpy, static_cast<Window>(window), &hint);
    // Sends the request to the server now instead of leaving it in Xlib's output buffer.
    XFlush(dpy);
    return true;
  }

  bool GetWindowClass(void* display, uint64_t window, std::string* instance, std::string* className) override {
    if (display == nullptr || window == 0) return false;
    // Starts null so that only fields XGetClassHint fills are read or freed.
    XClassHint hint{nullptr, nullptr};
    // Zero means the window has no WM_CLASS property; the outputs are then left untouched.
    if (XGetClassHint(static_cast<Display*>(display), static_cast<Window>(window), &hint) == 0) return false;
    if (instance != nullptr) *instance = hint.res_name ? hint.res_name : "";
    if (className != nullptr) *className = hint.res_class ? hint.res_class : "";
    // Xlib allocates both strings, so they are freed once copied into the outputs.
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return true;
  }
};

}  // namespace

std::unique_ptr<WindowClassNamer> MakeWindowClassNamer() { return std::make_unique<X11WindowClassNamer>(); }

}  // namespace morvanta
