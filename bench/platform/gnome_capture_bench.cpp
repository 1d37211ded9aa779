// Screen capture on GNOME Wayland next to X11: for each desktop activity, the
// frames per second each capture delivers and its CPU time per frame (this
// process: PipeWire's thread and the copy out of the compositor's buffer, or
// XShm), at 1280x720; and on GNOME the time from a pointer move sent through
// the remote-desktop session to the first picture that shows it.
//
//   gnome_capture_bench [seconds per activity]
#include <sys/resource.h>

#include <QtCore/QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "activity.h"
#include "platform/linux/gnome_desktop.h"
#include "platform/linux/mutter_desktop.h"
#include "platform/linux/qt_mutter_bus.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x_server.h"

namespace morvanta {
namespace {

using Clock = std::chrono::steady_clock;

// Answers every Publish with 0, whatever monitors are listed.
class FirstMonitor final : public MonitorChoice {
 public:
  int32_t Publish(std::vector<MonitorInfo>) override { return 0; }
};

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Seconds and microseconds are added separately: 1.6 s user plus 0.7 s system give 1 + 0 s and
  // 600000 + 700000 us, which is 2.3.
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  int frames = 0;
  double fps = 0;
  double cpuMsPerFrame = 0;
};

// Counts new pictures for `seconds`, waiting at most 50 ms per Acquire, and stops early if the
// capture reports Lost. Frames per second use the time actually elapsed. For example, 150 frames
// in 5 s using 0.6 CPU seconds give 30 fps and 4 ms per frame. With no frames, the CPU figure is
// 0.
Figures Run(ScreenCapture& capture, double seconds) {
  // Whatever queued up before the activity does not count.
  while (capture.Acquire(0) == CaptureResult::NewImage) {
  }
  Figures f;
  const double cpu0 = CpuSeconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    const CaptureResult r = capture.Acquire(50);
    if (r == CaptureResult::NewImage) ++f.frames;
    if (r == CaptureResult::Lost) break;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  f.fps = f.frames / elapsed;
  f.cpuMsPerFrame = f.frames ? (CpuSeconds() - cpu0) * 1000 / f.frames : 0;
  return f;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The sorted copy is indexed at floor(p * n), capped at n - 1, so p = 1.0 gives the maximum. An
  // empty list gives 0.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// Pointer moves between two spots; each time, the wait until a picture in
// which the pointer's spot changed against the picture before the move.
std::vector<double> PointerLatencies(ScreenCapture& capture, InputInjector& injector, int moves) {
  std::vector<double> ms;
  std::vector<uint8_t> before;
  for (int i = 0; i < moves; ++i) {
    // Drains pending pictures so that `before` shows the screen just before the move.
    while (capture.Acquire(30) == CaptureResult::NewImage) {
    }
    const ImageView v = capture.View();
    if (!v.pixels) break;
    before.assign(v.pixels, v.pixels + static_cast<size_t>(v.stride) * v.height);
    // Even moves go to (900, 500) and odd moves to (300, 200), so each move changes the spot it is
    // measured at.
    const int32_t x = (i % 2) ? 300 : 900;
    const int32_t y = (i % 2) ? 200 : 500;
    const auto sent = Clock::now();
    injector.MovePointer(x, y);
    bool seen = false;
    while (!seen && Clock::now() - sent < std::chrono::seconds(2)) {
      if (capture.Acquire(100) != CaptureResult::NewImage) continue;
      const ImageView now = capture.View();
      // Compares a block 12 pixels wide and up to 12 rows tall starting at (x, y), at 4 bytes per
      // pixel, so 48 bytes per row. Rows past the image height are skipped.
      for (int32_t row = y; row < std::min(y + 12, now.height) && !seen; ++row) {
        const size_t at = static_cast<size_t>(row) * now.stride + static_cast<size_t>(x) * 4;
        seen = std::memcmp(now.pixels + at, before.data() + at, 12 * 4) != 0;
      }
    }
    // A move not seen within 2 s adds no sample, so fewer than `moves` values can come back.
    if (seen) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  return ms;
}

}  // namespace
}  // namespace morvanta

int main(int argc, char** argv) {
  using namespace morvanta;
  // Each activity runs 5 s unless an argument is given.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  QCoreApplication app(argc, argv);
  if (std::string missing = testing::GnomeDesktop::Missing(); !missing.empty()) {
    std::fprintf(stderr, "%s\n", missing.c_str());
    return 1;
  }
  testing::GnomeDesktop gnome({"1280x720"}, false, true);
  if (!gnome.Started()) {
    std::fprintf(stderr, "the headless GNOME desktop did not start (logs in %s)\n", gnome.Dir().c_str());
    return 1;
  }
  // X clients started for the activities need this to reach the desktop's X display.
  setenv("XAUTHORITY", gnome.XAuthority().c_str(), 1);
  std::string error;
  std::unique_ptr<MutterBus> bus;
  // Up to 100 tries, 100 ms apart, until the bus connects and lists the RemoteDesktop name. Any
  // other outcome drops the bus and retries.
  for (int i = 0; i < 100 && !bus; ++i) {
    bus = ConnectMutterBus(error);
    auto names = bus ? bus->Names() : std::nullopt;
    if (!names || std::find(names->begin(), names->end(), "org.gnome.Mutter.RemoteDesktop") == names->end()) {
      bus.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (!bus) {
    std::fprintf(stderr, "mutter offered no remote-desktop interface: %s\n", error.c_str());
    return 1;
  }
  // Capture and pointer injection share one MutterDesktop.
  auto shared = std::make_shared<MutterDesktop>(std::move(bus));
  FirstMonitor monitors;
  auto gnomeCapture = CreateMutterCapture(monitors, shared);
  if (!gnomeCapture->Init()) {
    std::fprintf(stderr, "GNOME capture: %s\n", gnomeCapture->LastError().c_str());
    return 1;
  }
  // An Xvfb of the same size gives the X11 capture the same picture area.
  testing::XServer xvfb(testing::XServer::Kind::Xvfb, 1280, 720);
  auto x11Capture = CreateX11Capture(monitors, {xvfb.Display()});
  if (!x11Capture->Init()) {
    std::fprintf(stderr, "X11 capture: %s\n", x11Capture->LastError().c_str());
    return 1;
  }

  std::printf("capture at 1280x720, %.0f s per activity (GNOME: an X client under XWayland draws the activity)\n",
              seconds);
  std::printf("%-10s | %-22s | %-22s\n", "activity", "GNOME fps, CPU ms/frame", "X11 fps, CPU ms/frame");
  // Each activity is measured on GNOME first, then on Xvfb. Each activity object is stopped when
  // its block ends. If either activity fails to start, that row is left out.
  for (const char* name : {"idle", "typing", "scrolling", "dragging", "video"}) {
    Figures gnomeFigures, x11Figures;
    {
      auto activity = bench::StartActivity(name, gnome.XDisplay());
      if (!activity) continue;
      gnomeFigures = Run(*gnomeCapture, seconds);
    }
    {
      auto activity = bench::StartActivity(name, xvfb.Display());
      if (!activity) continue;
      x11Figures = Run(*x11Capture, seconds);
    }
    std::printf("%-10s | %6.1f fps %7.2f ms   | %6.1f fps %7.2f ms\n", name, gnomeFigures.fps,
                gnomeFigures.cpuMsPerFrame, x11Figures.fps, x11Figures.cpuMsPerFrame);
  }

  auto injector = CreateMutterInjector(shared);
  // Uses the GNOME capture left over from the last activity.
  const std::vector<double> ms = PointerLatencies(*gnomeCapture, *injector, 40);
  std::printf("GNOME pointer move to picture: %zu of 40 seen, p50 %.1f ms, p90 %.1f ms, max %.1f ms\n", ms.size(),
              Percentile(ms, 0.5), Percentile(ms, 0.9), Percentile(ms, 1.0));
  return 0;
}
