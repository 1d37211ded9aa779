// The Linux host platform: X11 desktops, and GNOME on Wayland through the
// compositor's screen-cast and remote-desktop interfaces, chosen at start.
#include "platform/host_platform.h"

#include <cstdlib>
#include <utility>

#include "core/log.h"
#include "platform/desktop_backend_choice.h"
#include "platform/linux/mutter_desktop.h"
#include "platform/linux/x11_capture.h"

namespace morvanta {
namespace {

// Captures, injects and reads the clipboard on one X display: the one named in the options, or the
// default one when that name is empty.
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

// Every capture and injector it creates shares one MutterDesktop, so the injector sends into
// whichever session the current capture started.
class MutterHostPlatform final : public HostPlatform {
 public:
  explicit MutterHostPlatform(std::unique_ptr<MutterBus> bus)
      : desktop_(std::make_shared<MutterDesktop>(std::move(bus))) {}

  std::unique_ptr<ScreenCapture> CreateCapture(MonitorChoice& monitors) override {
    return CreateMutterCapture(monitors, desktop_);
  }
  CaptureModeNames CaptureModes() const override { return MutterCaptureModeNames(); }
  std::unique_ptr<InputInjector> CreateInjector(std::string&) override { return CreateMutterInjector(desktop_); }
  // The remote-desktop session's clipboard: the toolkit's, through
  // XWayland, sees the Wayland clients' clipboard only while an X window has
  // the focus.
  std::unique_ptr<Clipboard> CreateClipboard() override { return CreateMutterClipboard(desktop_); }

 private:
  std::shared_ptr<MutterDesktop> desktop_;
};

// A desktop this host cannot share: every capture says why, instead of
// streaming a black picture.
class UnsharedCapture final : public ScreenCapture {
 public:
  // Holds the reason the desktop cannot be shared. Init always fails and LastError returns that
  // reason, so whoever starts the capture can report it.
  explicit UnsharedCapture(std::string problem) : problem_(std::move(problem)) {}
  bool Init() override { return false; }
  // With no picture to give, every acquisition reports the capture as lost, never a timeout or a
  // new image.
  CaptureResult Acquire(int) override { return CaptureResult::Lost; }
  ImageView View() const override { return {}; }
  int32_t Width() const override { return 0; }
  int32_t Height() const override { return 0; }
  int32_t MonitorIndex() const override { return 0; }
  bool SlowMode() const override { return slow_; }
  void SetSlowMode(bool slow) override { slow_ = slow; }
  bool DeviceChanged() const override { return false; }
  bool OwnWindowsOnly() const override { return false; }
  uint64_t UnchangedCount() const override { return 0; }
  std::string LastError() const override { return problem_; }
  std::vector<PixelRect> OwnWindowRects() override { return {}; }

 private:
  const std::string problem_;
  bool slow_ = false;
};

// Chosen when no backend fits. Capture reports the problem, injection fails with it as the error,
// and the clipboard is still the default one.
class UnsharedHostPlatform final : public HostPlatform {
 public:
  explicit UnsharedHostPlatform(std::string problem) : problem_(std::move(problem)) {}
  std::unique_ptr<ScreenCapture> CreateCapture(MonitorChoice&) override {
    return std::make_unique<UnsharedCapture>(problem_);
  }
  CaptureModeNames CaptureModes() const override { return MutterCaptureModeNames(); }
  std::unique_ptr<InputInjector> CreateInjector(std::string& error) override {
    error = problem_;
    return nullptr;
  }
  std::unique_ptr<Clipboard> CreateClipboard() override { return morvanta::CreateClipboard(); }

 private:
  const std::string problem_;
};

// An unset variable reads as empty, just like one set to an empty string.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::unique_ptr<HostPlatform> CreateHostPlatform(const HostPlatformOptions& options) {
  // A named X display (tests, benches) is X11 whatever the session is.
  if (!options.display.empty()) return std::make_unique<X11HostPlatform>(options);
  // The bus names start unknown, so the first choice rests on the environment alone and decides
  // whether a bus is worth asking at all.
  DesktopSessionFacts facts{Env("WAYLAND_DISPLAY"), Env("XDG_SESSION_TYPE"), Env("DISPLAY"), std::nullopt};
  DesktopBackendChoice choice = ChooseDesktopBackend(facts);
  std::unique_ptr<MutterBus> bus;
  if (choice.backend != DesktopBackend::X11) {
    // Only a Wayland session asks the bus.
    std::string error;
    bus = ConnectMutterBus(error);
    if (bus) facts.busNames = bus->Names();
    // The choice is made again with the bus's names known. When the connection failed they stay
    // unset, and the connect error is appended to the log line.
    choice = ChooseDesktopBackend(facts);
    if (!bus) choice.logLine += " (" + error + ")";
  }
  Log(choice.logLine);
  // GnomeWayland takes over the bus, None keeps only the problem text, and X11 leaves the switch
  // to use the default display.
  switch (choice.backend) {
    case DesktopBackend::GnomeWayland:
      return std::make_unique<MutterHostPlatform>(std::move(bus));
    case DesktopBackend::None:
      return std::make_unique<UnsharedHostPlatform>(choice.problem);
    case DesktopBackend::X11:
      break;
  }
  // Reached for X11 and for any backend value the switch does not list.
  return std::make_unique<X11HostPlatform>(options);
}

}  // namespace morvanta
