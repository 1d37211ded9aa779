// The host's half of the latency budget: what capture, conversion and
// encoding cost per frame at 1920x1080 on a private Xvfb desktop with
// scripted activity. Prints, per activity, the milliseconds of each stage
// (median and p99), bytes per encoded frame, and how many frames per second
// the three stages manage when nothing paces them.
//
//   host_bench [seconds per activity, default 8]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/platform/linux/x_server.h"
#include "activity.h"
#include "host/convert.h"
#include "host/encoder.h"
#include "host/monitor_registry.h"
#include "host/stream_loop.h"
#include "platform/linux/x11_capture.h"

using namespace morvanta;
using Clock = std::chrono::steady_clock;

namespace {

// Converts a duration to fractional milliseconds.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Pct sorts ms in place, so reading a percentile reorders the samples; the rank is floor(p*n)
// clamped to n-1, and an empty stage gives 0.
struct Stage {
  std::vector<double> ms;
  double Median() { return Pct(0.5); }
  double P99() { return Pct(0.99); }
  double Pct(double p) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())))];
  }
};

// Only fresh frames go into the stage timings and bytes; poll holds the ticks that had no new
// image and needed no repeat.
struct Result {
  Stage capture, convert, encode, total, poll;
  std::vector<double> bytes;
  int frames = 0;
  double seconds = 0;
};

// The stream loop's per-frame work, paced to 60 ticks per second or not.
Result Measure(ScreenCapture& capture, IEnc& encoder, CpuConverter& converter, double seconds, bool paced) {
  Result r;
  std::vector<uint8_t> out;
  const auto start = Clock::now();
  auto next = start;
  auto lastSent = start;
  bool first = true;
  // band accumulates the changed rows across acquires until the next conversion; whole forces a
  // full conversion and starts true, so the first conversion covers the entire screen.
  std::optional<PixelRect> band;
  bool whole = true;
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    if (paced) {
      std::this_thread::sleep_until(next);
      next += std::chrono::microseconds(kFrameIntervalUs);
      // When the loop falls more than 200 ms behind, the schedule restarts from now instead of
      // firing a burst of catch-up ticks.
      if (Clock::now() - next > std::chrono::milliseconds(200)) next = Clock::now();
    }
    const auto t0 = Clock::now();
    bool fresh = false;
    for (int i = 0; i < 4; ++i) {
      const CaptureResult a = capture.Acquire(0);
      if (a == CaptureResult::NewImage) {
        fresh = true;
        // As the stream loop does: only the rows changed since the last
        // conversion are converted.
        const auto b = capture.ChangedBounds();
        // A new image without changed bounds makes the next conversion cover the whole screen.
        if (!b) {
          whole = true;
        } else {
          // Only rows are merged, with left and right set to 0: rows 10–20 followed by 100–120
          // become 10–120.
          band = band ? PixelRect{0, std::min(band->top, b->top), 0, std::max(band->bottom, b->bottom)} : *b;
        }
      }
      if (a != CaptureResult::NewImage && a != CaptureResult::Unchanged) break;
    }
    const auto t1 = Clock::now();
    // A tick with no new image still encodes once more than a second has passed since the last
    // encode.
    const bool repeat = Clock::now() - lastSent > std::chrono::seconds(1);
    if (!fresh && !repeat) {
      r.poll.ms.push_back(Ms(t1 - t0));
      continue;
    }
    const EncoderInput frame = converter.Convert(capture.View(), whole ? std::nullopt : band);
    band.reset();
    whole = false;
    const auto t2 = Clock::now();
    out.clear();
    int64_t ts = 0;
    // Every frame is passed timestamp 0; first is true only for the first encode in this call to
    // Measure.
    const bool got = encoder.Encode(frame, 0, first, out, ts);
    const auto t3 = Clock::now();
    first = false;
    lastSent = t3;
    // A repeat updates lastSent but adds nothing to the statistics.
    if (!fresh) continue;  // the once-a-second repeat is not a frame of the activity
    r.capture.ms.push_back(Ms(t1 - t0));
    r.convert.ms.push_back(Ms(t2 - t1));
    r.encode.ms.push_back(Ms(t3 - t2));
    r.total.ms.push_back(Ms(t3 - t0));
    // An encode that produced nothing counts as 0 bytes, which pulls the byte median and mean
    // down.
    r.bytes.push_back(got ? static_cast<double>(out.size()) : 0);
    ++r.frames;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
  morvanta::testing::XServer server(morvanta::testing::XServer::Kind::Xvfb, 1920, 1080);
  if (server.Display().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  server.Run("xsetroot -solid '#3a5f7d'");
  MonitorRegistry monitors;
  std::atomic<int32_t> requested{0};
  RequestedMonitor choice{monitors, requested};
  auto capture = CreateX11Capture(choice, {server.Display()});
  if (!capture->Init()) {
    std::fprintf(stderr, "capture: %s\n", capture->LastError().c_str());
    return 1;
  }
  const FrameSize size = OutputSizeFor({capture->Width(), capture->Height()});
  CpuConverter converter;
  converter.SetOutputSize(size);

  std::printf("host pipeline at %dx%d (XShm capture, libyuv conversion, OpenH264 at %d kbit/s), %.0f s per activity\n",
              size.width, size.height, kStartBitrate / 1000, seconds);
  std::printf("%-10s %6s | %-13s | %-13s | %-13s | %-13s | %-15s | %s\n", "activity", "frames", "capture ms",
              "convert ms", "encode ms", "total ms", "bytes/frame", "fps paced / unpaced / 1000 ms over mean total");
  std::printf("%-10s %6s | %-13s | %-13s | %-13s | %-13s | %-15s |\n", "", "", "p50    p99", "p50    p99",
              "p50    p99", "p50    p99", "p50     mean");
  for (const std::string name : {"typing", "scrolling", "dragging", "video", "noise", "idle"}) {
    auto activity = bench::StartActivity(name, server.Display());
    if (!activity) {
      std::printf("%-10s could not start\n", name.c_str());
      continue;
    }
    // Each activity gets a new encoder, which the paced and unpaced runs then share.
    auto encoder = CreateOpenH264Encoder(size.width, size.height, kStartBitrate);
    // Acquire is called until it returns something other than NewImage or Unchanged, consuming
    // what the screen showed before the measurement begins.
    for (CaptureResult a = capture->Acquire(0); a == CaptureResult::NewImage || a == CaptureResult::Unchanged;
         a = capture->Acquire(0)) {
    }
    Result paced = Measure(*capture, *encoder, converter, seconds, true);
    // The unpaced run lasts half as long as the paced one.
    Result unpaced = Measure(*capture, *encoder, converter, seconds / 2, false);
    double mean = 0;
    for (double b : paced.bytes) mean += b;
    mean = paced.bytes.empty() ? 0 : mean / static_cast<double>(paced.bytes.size());
    Stage bytes{paced.bytes};
    double meanTotal = 0;
    for (double t : unpaced.total.ms) meanTotal += t;
    meanTotal = unpaced.total.ms.empty() ? 0 : meanTotal / static_cast<double>(unpaced.total.ms.size());
    // The three rates are paced frames per second, unpaced frames per second, and 1000 over the
    // unpaced mean total; for example, a 12.5 ms mean gives 80.
    std::printf("%-10s %6d | %5.2f %6.2f | %5.2f %6.2f | %5.2f %6.2f | %5.2f %6.2f | %7.0f %7.0f | %5.1f / %5.1f / %5.1f\n",
                name.c_str(), paced.frames, paced.capture.Median(), paced.capture.P99(), paced.convert.Median(),
                paced.convert.P99(), paced.encode.Median(), paced.encode.P99(), paced.total.Median(),
                paced.total.P99(), bytes.Median(), mean, paced.frames / paced.seconds,
                unpaced.frames / unpaced.seconds, meanTotal > 0 ? 1000.0 / meanTotal : 0.0);
    // Poll times are printed only for idle, where almost every tick finds an unchanged screen.
    if (name == "idle")
      std::printf("%-10s poll of an unchanged screen: p50 %.3f ms, p99 %.3f ms\n", "", paced.poll.Median(),
                  paced.poll.P99());
    activity.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // An unchanged 1080p frame re-encoded (the once-a-second repeat).
  {
    // The frame is encoded once with true, then 30 more times with false; the byte count printed
    // is the size of the last of those encodes.
    auto encoder = CreateOpenH264Encoder(size.width, size.height, kStartBitrate);
    const EncoderInput frame = converter.Convert(capture->View());
    std::vector<uint8_t> out;
    int64_t ts = 0;
    encoder->Encode(frame, 0, true, out, ts);
    Stage repeat;
    for (int i = 0; i < 30; ++i) {
      out.clear();
      const auto t0 = Clock::now();
      encoder->Encode(frame, 0, false, out, ts);
      repeat.ms.push_back(Ms(Clock::now() - t0));
    }
    std::printf("unchanged repeat frame: encode p50 %.2f ms, p99 %.2f ms, %zu bytes\n", repeat.Median(), repeat.P99(),
                out.size());
  }
  return 0;
}
