#pragma once
// The GNOME Wayland backend: screen capture through a screen-cast stream of
// the compositor (a recorded monitor read with PipeWire) and input through
// the remote-desktop session it is tied to. One session per stream run: the
// capture starts it in Init and stops it when it goes; the injector sends
// into whichever session runs (and drops input between runs).
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clipboard.h"
#include "platform/input_injector.h"
#include "platform/linux/qt_mutter_bus.h"
#include "platform/mutter_input.h"
#include "platform/screen_capture.h"

namespace morvanta {

// What the captures and the injector of one host platform share.
class MutterDesktop {
 public:
  explicit MutterDesktop(std::unique_ptr<MutterBus> bus) : bus_(std::move(bus)) {}
  MutterBus& Bus() { return *bus_; }

  struct Current {
    std::shared_ptr<MutterSession> session;
    MutterPointerTarget target;
    DesktopGeometry geometry;
  };
  void SetCurrent(Current current) {
    std::shared_ptr<MutterSession> session = current.session;
    {
      std::lock_guard lock(mutex_);
      current_ = std::move(current);
    }
    Announce(std::move(session));
  }
  // Forgets `session` if it is the current one.
  void Clear(const MutterSession* session) {
    bool cleared = false;
    {
      std::lock_guard lock(mutex_);
      if (current_.session.get() == session) {
        current_.session.reset();
        cleared = true;
      }
    }
    if (cleared) Announce(nullptr);
  }
  // Told of every session that starts and of the end of the current one
  // (null), on the thread that starts and ends them.
  void SetSessionListener(std::function<void(std::shared_ptr<MutterSession>)> listener) {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(listener);
  }
  Current Get() const {
    std::lock_guard lock(mutex_);
    return current_;
  }

 private:
  void Announce(std::shared_ptr<MutterSession> session) {
    std::lock_guard lock(listenerMutex_);
    if (listener_) listener_(std::move(session));
  }

  std::unique_ptr<MutterBus> bus_;
  mutable std::mutex mutex_;
  Current current_;
  std::mutex listenerMutex_;  // held while the listener runs, so replacing it waits for a running one
  std::function<void(std::shared_ptr<MutterSession>)> listener_;
};

inline CaptureModeNames MutterCaptureModeNames() { return {"GNOME screen-cast capture", "GNOME screen-cast capture"}; }

std::unique_ptr<ScreenCapture> CreateMutterCapture(MonitorChoice& monitors, std::shared_ptr<MutterDesktop> desktop);
std::unique_ptr<InputInjector> CreateMutterInjector(std::shared_ptr<MutterDesktop> desktop);
// The clipboard through whichever remote-desktop session runs (the host
// platform's clipboard on GNOME Wayland). Created on the UI thread.
std::unique_ptr<Clipboard> CreateMutterClipboard(std::shared_ptr<MutterDesktop> desktop);

// The changed areas of the last acquisition that gave a new image (the
// compositor's damage), relative to the monitor. Only for a capture made by
// CreateMutterCapture.
std::vector<PixelRect> MutterCaptureDirtyRects(const ScreenCapture& capture);

}  // namespace morvanta
