// A screenshot of a GNOME Wayland desktop taken through its compositor: the
// last picture of a screen-cast stream of this program's own (of the first
// monitor, the pointer drawn in as the host's stream has it), once the stream
// has been quiet for half a second, written as a binary PPM. An X screenshot
// of XWayland would show only the X clients, not the Wayland desktop.
//
//   morvanta-gnome-screenshot OUT.ppm      (the desktop's session bus from
//                                           DBUS_SESSION_BUS_ADDRESS)
#include <QtCore/QCoreApplication>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/mutter_desktop.h"
#include "platform/linux/qt_mutter_bus.h"

namespace {

using Clock = std::chrono::steady_clock;

class FirstMonitor final : public morvanta::MonitorChoice {
 public:
  int32_t Publish(std::vector<morvanta::MonitorInfo>) override { return 0; }
};

bool WritePpm(const char* path, const morvanta::ImageView& v) {
  std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(path, "wb"), &std::fclose);
  if (!out) return false;
  std::fprintf(out.get(), "P6\n%d %d\n255\n", v.width, v.height);
  std::vector<uint8_t> row(static_cast<size_t>(v.width) * 3);
  for (int32_t y = 0; y < v.height; ++y) {
    const uint8_t* in = v.pixels + static_cast<size_t>(y) * v.stride;
    for (int32_t x = 0; x < v.width; ++x) {  // BGRA to RGB
      row[x * 3] = in[x * 4 + 2];
      row[x * 3 + 1] = in[x * 4 + 1];
      row[x * 3 + 2] = in[x * 4];
    }
    if (std::fwrite(row.data(), 1, row.size(), out.get()) != row.size()) return false;
  }
  return std::fflush(out.get()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace morvanta;
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: morvanta-gnome-screenshot OUT.ppm\n");
    return 2;
  }
  std::string error;
  std::unique_ptr<MutterBus> bus = ConnectMutterBus(error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error.c_str());
    return 1;
  }
  auto desktop = std::make_shared<MutterDesktop>(std::move(bus));
  FirstMonitor monitors;
  std::unique_ptr<ScreenCapture> capture = CreateMutterCapture(monitors, desktop);
  if (!capture->Init()) {
    std::fprintf(stderr, "screen-cast: %s\n", capture->LastError().c_str());
    return 1;
  }
  bool got = false;
  auto last = Clock::now();
  const auto deadline = last + std::chrono::seconds(15);
  while (Clock::now() < deadline && (!got || Clock::now() - last < std::chrono::milliseconds(500))) {
    const CaptureResult r = capture->Acquire(100);
    if (r == CaptureResult::Lost) {
      std::fprintf(stderr, "screen-cast lost: %s\n", capture->LastError().c_str());
      return 1;
    }
    if (r == CaptureResult::NewImage) {
      got = true;
      last = Clock::now();
    }
  }
  if (!got || Clock::now() - last < std::chrono::milliseconds(500)) {
    std::fprintf(stderr, "the screen-cast gave %s\n", got ? "no quiet picture" : "no picture");
    return 1;
  }
  const ImageView view = capture->View();
  if (!view.pixels || !WritePpm(argv[1], view)) {
    std::fprintf(stderr, "could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
