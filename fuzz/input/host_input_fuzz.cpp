// The partner's input channel on the host: any sequence of messages (13-byte
// events, shorter and longer ones, any type and values) goes through HostInput
// to an injector that checks what it is asked to do, on one of a few desktop
// layouts; sessions begin and end in between.
//
// Beyond not crashing: pointer moves land on the desktop; the injector only
// ever hears of buttons 0..2; the held keys and buttons after any sequence
// plus a session end are none, and every key or button left down was released
// exactly once, with nothing released that was not pressed.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "host/host_input.h"

using namespace morvanta;

namespace {

struct Layout {
  DesktopGeometry geometry;
  std::vector<MonitorInfo> monitors;
};

const Layout kLayouts[] = {
    // Two monitors side by side, different heights.
    {{{0, 0, 3200, 1080}, {0, 0, 1280, 1024}}, {{"L", {0, 0, 1280, 1024}, true}, {"R", {1280, 0, 3200, 1080}, false}}},
    // One small monitor.
    {{{0, 0, 640, 480}, {0, 0, 640, 480}}, {{"M", {0, 0, 640, 480}, true}}},
    // No monitor published: moves fall back to the primary screen.
    {{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}}, {}},
    // A one-pixel desktop.
    {{{0, 0, 1, 1}, {0, 0, 1, 1}}, {{"P", {0, 0, 1, 1}, true}}},
    // A desktop that does not start at 0, 0 (a monitor left of and above the primary).
    {{{-1920, -200, 2560, 1440}, {0, 0, 2560, 1440}},
     {{"A", {-1920, -200, 0, 880}, false}, {"B", {0, 0, 2560, 1440}, true}}},
};

// The desktop as the injector sees it: what is down, and where the pointer went.
struct Desktop {
  DesktopRect bounds;
  std::map<ScanKey, bool> keys;  // true: down
  bool buttons[3] = {false, false, false};
  int releasesAtEnd = 0;
  bool ending = false;
};

class CheckingInjector final : public InputInjector {
 public:
  CheckingInjector(Desktop& d, DesktopGeometry g) : d_(d), g_(g) {}
  DesktopGeometry Geometry() override { return g_; }
  void MovePointer(int32_t x, int32_t y) override {
    FUZZ_CHECK(!d_.ending);
    FUZZ_CHECK(x >= d_.bounds.left && x < d_.bounds.right && y >= d_.bounds.top && y < d_.bounds.bottom);
  }
  void Button(PointerButton button, bool pressed) override {
    const int b = static_cast<int>(button);
    FUZZ_CHECK(b >= 0 && b <= 2);
    if (d_.ending) {
      FUZZ_CHECK(!pressed && d_.buttons[b]);
      ++d_.releasesAtEnd;
    }
    d_.buttons[b] = pressed;
  }
  void Wheel(int32_t, bool) override { FUZZ_CHECK(!d_.ending); }
  void Key(ScanKey key, bool pressed) override {
    FUZZ_CHECK(key <= 0x1FF);
    if (d_.ending) {
      FUZZ_CHECK(!pressed && d_.keys[key]);
      ++d_.releasesAtEnd;
    }
    d_.keys[key] = pressed;
  }
  void ResetWheel() override {}

 private:
  Desktop& d_;
  DesktopGeometry g_;
};

std::string Event(FuzzedDataProvider& in) {
  std::string m(kInputEventSize, '\0');
  m[0] = static_cast<char>(in.ConsumeBool() ? in.ConsumeIntegralInRange<uint8_t>(1, 4) : in.ConsumeIntegral<uint8_t>());
  for (size_t i = 1; i < 9; i += 4) {
    int32_t v;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: v = in.ConsumeIntegralInRange<int32_t>(0, 65535); break;
      case 1: v = in.ConsumeIntegralInRange<int32_t>(-2, 3); break;
      default: v = in.ConsumeIntegral<int32_t>(); break;
    }
    const auto u = static_cast<uint32_t>(v);
    for (int k = 0; k < 4; ++k) m[i + k] = static_cast<char>(u >> (8 * k));
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const Layout& layout = kLayouts[in.ConsumeIntegralInRange<size_t>(0, std::size(kLayouts) - 1)];
  MonitorRegistry monitors;
  std::atomic<int32_t> requested{in.ConsumeIntegralInRange<int32_t>(-1, 2)};
  monitors.Select(layout.monitors, requested);

  Desktop desktop;
  desktop.bounds = layout.geometry.virtualDesktop;
  HostInput input(monitors);
  input.SetInjector(std::make_unique<CheckingInjector>(desktop, layout.geometry));
  input.BeginSession();

  const auto endSession = [&] {
    desktop.ending = true;
    desktop.releasesAtEnd = 0;
    int down = 0;
    for (const auto& [key, isDown] : desktop.keys) down += isDown;
    for (bool b : desktop.buttons) down += b;
    input.ReleaseHeld();
    FUZZ_CHECK(input.HeldKeys().empty() && input.HeldButtons() == 0);
    FUZZ_CHECK(desktop.releasesAtEnd == down);
    for (const auto& [key, isDown] : desktop.keys) FUZZ_CHECK(!isDown);
    for (bool b : desktop.buttons) FUZZ_CHECK(!b);
    desktop.ending = false;
    input.BeginSession();
  };

  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:
        input.Inject(in.ConsumeRandomLengthString(20));
        break;
      case 1:
        endSession();
        break;
      default: {
        const std::string e = Event(in);
        const bool injected = input.Inject(e);
        const uint8_t type = static_cast<uint8_t>(e[0]);
        if (type < 1 || type > 4) FUZZ_CHECK(!injected);
        break;
      }
    }
    // The bookkeeping agrees with what the desktop was told.
    for (ScanKey k : input.HeldKeys()) FUZZ_CHECK(desktop.keys[k]);
    const uint8_t held = input.HeldButtons();
    for (int b = 0; b < 3; ++b) FUZZ_CHECK(((held >> b) & 1) == desktop.buttons[b]);
  }
  endSession();
  return 0;
}
