#pragma once
// Sets the ICCCM WM_CLASS of an X11 window. The window manager and our own
// host-side code recognise the program's windows by it.
#include <cstdint>
#include <string>

namespace morvanta::platform {

// `display` is the Xlib Display* of the connection that created `window`
// (using the creator's connection keeps the request ordered after the window's
// creation). Both the instance and the class part become `className`.
// Returns false when display or window is null.
bool SetX11WindowClass(void* display, uint64_t window, const std::string& className);

// Reads WM_CLASS back as "instance" and "class"; false when unset.
bool GetX11WindowClass(void* display, uint64_t window, std::string* instance, std::string* className);

}  // namespace morvanta::platform
