#pragma once
// The X11 capture backend, for the host platform's factory and for the
// backend's own tests and benchmarks.
#include <memory>
#include <string>
#include <vector>

#include "platform/screen_capture.h"

namespace morvanta {

struct X11CaptureOptions {
  // The display to connect to; empty: the default one.
  std::string display;
};

// How this backend names its modes: MIT-SHM copies, and plain XGetImage.
inline CaptureModeNames X11CaptureModeNames() { return {"XShm capture", "XGetImage capture"}; }

// `monitors` outlives the capture.
std::unique_ptr<ScreenCapture> CreateX11Capture(MonitorChoice& monitors, const X11CaptureOptions& options = {});

// The changed areas of the last acquisition that gave a new image, relative
// to the monitor (empty in the slow mode, which does not know them). Only for
// a capture made by CreateX11Capture.
std::vector<PixelRect> X11CaptureDirtyRects(const ScreenCapture& capture);

}  // namespace morvanta
