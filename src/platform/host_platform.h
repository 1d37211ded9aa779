#pragma once
// The host's door to the desktop it shares: the screen capture, the input
// injector and the clipboard, all made by one factory, so that the host
// session never names a backend and its tests run on fakes without a display
// server. The factory picks the backend at run time (one per kind of desktop
// session).
#include <memory>
#include <string>

#include "platform/clipboard.h"
#include "platform/input_injector.h"
#include "platform/screen_capture.h"

namespace morvanta {

class HostPlatform {
 public:
  virtual ~HostPlatform() = default;

  // The capture of one stream run; `monitors` outlives it. Never null (a
  // capture that cannot start says why from Init).
  virtual std::unique_ptr<ScreenCapture> CreateCapture(MonitorChoice& monitors) = 0;
  // How the captures name their normal and slow modes.
  virtual CaptureModeNames CaptureModes() const = 0;
  // The partner's input on this desktop; null with `error` set when the
  // desktop cannot take injected input.
  virtual std::unique_ptr<InputInjector> CreateInjector(std::string& error) = 0;
  // The desktop's clipboard; null when there is none.
  virtual std::unique_ptr<Clipboard> CreateClipboard() = 0;
};

struct HostPlatformOptions {
  // The display to connect to; empty: the default one.
  std::string display;
};

// The platform of the desktop session this process runs in.
std::unique_ptr<HostPlatform> CreateHostPlatform(const HostPlatformOptions& options = {});

}  // namespace morvanta
