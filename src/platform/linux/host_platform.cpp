// The Linux host platform. Only X11 desktops for now; the choice of backend
// is made here, at run time, when a second kind of desktop session is added.
#include "platform/host_platform.h"

#include <utility>

#include "platform/linux/x11_capture.h"

namespace morvanta {
namespace {

class X11HostPlatform final : public HostPlatform {
 public:
  explicit X11HostPlatform(HostPlatformOptions options) : options_(std::move(options)) {}

  std::unique_ptr<ScreenCapture> CreateCapture(MonitorChoice& monitors) override {
    return CreateX11Capture(monitors, {options_.display});
  }
  CaptureModeNames CaptureModes() const override { return X11CaptureModeNames(); }
  std::unique_ptr<InputInjector> CreateInjector(std::string& error) override {
    return CreateInputInjector({options_.display}, error);
  }
  std::unique_ptr<Clipboard> CreateClipboard() override { return morvanta::CreateClipboard(); }

 private:
  const HostPlatformOptions options_;
};

}  // namespace

std::unique_ptr<HostPlatform> CreateHostPlatform(const HostPlatformOptions& options) {
  return std::make_unique<X11HostPlatform>(options);
}

}  // namespace morvanta
