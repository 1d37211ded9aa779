#pragma once
// A host platform without a desktop: captures that cannot start (or what a
// test makes), an injector and a clipboard only when a test gives them. Host
// tests use it so that nothing opens a display server.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/host_platform.h"

namespace morvanta::testing {

// A capture that never starts; its Init says `error`.
class UnavailableCapture final : public ScreenCapture {
 public:
  explicit UnavailableCapture(std::string error) : error_(std::move(error)) {}
  bool Init() override { return false; }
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
  std::string LastError() const override { return error_; }
  std::vector<PixelRect> OwnWindowRects() override { return {}; }

 private:
  const std::string error_;
  bool slow_ = false;
};

class FakeHostPlatform final : public HostPlatform {
 public:
  // Made by each CreateCapture; by default a capture that cannot start.
  std::function<std::unique_ptr<ScreenCapture>(MonitorChoice&)> makeCapture = [](MonitorChoice&) {
    return std::make_unique<UnavailableCapture>("no screen in this test");
  };
  CaptureModeNames modes{"fast capture", "slow capture"};
  // Handed out by the first CreateInjector / CreateClipboard (null after).
  std::unique_ptr<InputInjector> injector;
  std::unique_ptr<Clipboard> clipboard;

  std::unique_ptr<ScreenCapture> CreateCapture(MonitorChoice& monitors) override { return makeCapture(monitors); }
  CaptureModeNames CaptureModes() const override { return modes; }
  std::unique_ptr<InputInjector> CreateInjector(std::string& error) override {
    if (!injector) error = "no desktop in this test";
    return std::move(injector);
  }
  std::unique_ptr<Clipboard> CreateClipboard() override { return std::move(clipboard); }
};

}  // namespace morvanta::testing
