// OpenH264's settings by measurement: the host bench's activities are
// captured once at 1920x1080 (60 ticks a second, only changed images kept)
// and every row of settings encodes the same frames at the start bit rate.
// Per row and activity: encode ms p50/p99, kbit/s, frames the rate control
// skipped, and PSNR of the picture a viewer shows (the last decoded one)
// against the source, luma and chroma weighted 4:1:1.
//
//   encoder_settings_bench [seconds per activity, default 2] [activity...]
//   ROWS=0,3,9 encoder_settings_bench ...   (only these rows of the table)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/platform/linux/x_server.h"
#include "activity.h"
#include "codec/video_decoder.h"
#include "codec/video_encoder.h"
#include "host/convert.h"
#include "host/monitor_registry.h"
#include "host/stream_loop.h"
#include "platform/linux/x11_capture.h"

using namespace morvanta;
using Clock = std::chrono::steady_clock;

namespace {

// Converts a duration to fractional milliseconds.
double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// v is taken by value, so sorting leaves the caller's samples in order. The rank is floor(p*n)
// clamped to n-1: with 100 samples, p=0.5 picks index 50 and p=0.99 picks index 99 (the largest);
// an empty set gives 0.
double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Each frame is frameBytes of NV12. seconds is the wall time of the recording and is the divisor
// for kbit/s, so dropping unchanged ticks does not inflate the rate.
struct Recording {
  std::string name;
  std::vector<std::vector<uint8_t>> frames;  // NV12
  double seconds = 0;
};

// Hands the encoder a pointer into a recorded frame without copying it; the recording must outlive
// the Encode call.
class Buffer final : public Nv12Provider {
 public:
  explicit Buffer(const uint8_t* p) : p_(p) {}
  const uint8_t* Nv12() override { return p_; }

 private:
  const uint8_t* p_;
};

// Sums squared differences over w by h samples. Plane a is read every step bytes, so step 2 picks
// one component out of NV12's interleaved UV; plane b is packed. Passing uv+1 as a selects V.
double PlaneSquaredError(const uint8_t* a, int aStride, const uint8_t* b, int bStride, int w, int h,
                         int step) {
  double sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double d = double(a[y * aStride + x * step]) - double(b[y * bStride + x]);
      sum += d * d;
    }
  return sum;
}

// Zero error maps to 99 dB instead of infinity; an MSE of 1 gives about 48.13 dB.
double Psnr(double mse) {
  return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct Row {
  const char* name;
  OpenH264Settings settings;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  std::vector<std::string> names;
  for (int i = 2; i < argc; ++i) names.push_back(argv[i]);
  // With no activities named, noise and idle are not recorded.
  if (names.empty()) names = {"typing", "scrolling", "dragging", "video"};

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
  // NV12 is w*h luma bytes plus w*h/2 bytes of interleaved chroma; at 1920x1080 that is 3,110,400
  // bytes per frame.
  const FrameSize size = OutputSizeFor({capture->Width(), capture->Height()});
  const size_t frameBytes = static_cast<size_t>(size.width) * size.height * 3 / 2;
  CpuConverter converter;
  converter.SetOutputSize(size);

  // Record.
  std::vector<Recording> recordings;
  for (const std::string& name : names) {
    auto activity = bench::StartActivity(name, server.Display());
    if (!activity) continue;
    // The activity gets 500 ms to settle before recording starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Recording rec{name, {}, 0};
    const auto start = Clock::now();
    auto next = start;
    bool first = true;
    // Ticks are spaced kFrameIntervalUs apart, and each tick calls Acquire up to four times,
    // stopping at the first result that is neither NewImage nor Unchanged.
    while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
      std::this_thread::sleep_until(next);
      next += std::chrono::microseconds(kFrameIntervalUs);
      // The first tick is always kept, so every recording has at least one frame, even on a static
      // screen.
      bool fresh = first;
      for (int i = 0; i < 4; ++i) {
        const CaptureResult a = capture->Acquire(0);
        if (a == CaptureResult::NewImage) fresh = true;
        if (a != CaptureResult::NewImage && a != CaptureResult::Unchanged) break;
      }
      // Unchanged ticks are dropped, so frame i is later encoded with timestamp i*kFrameIntervalUs
      // however long the screen stood still before it.
      if (!fresh) continue;
      first = false;
      const EncoderInput in = converter.Convert(capture->View());
      const uint8_t* nv12 = in.Nv12();
      // Copies frameBytes from the converter's output into a recording frame of its own.
      rec.frames.emplace_back(nv12, nv12 + frameBytes);
    }
    rec.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    recordings.push_back(std::move(rec));
    activity.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  // Applies one change to default settings, so each row differs from the defaults only in the
  // fields its lambda sets.
  auto with = [](auto change) {
    OpenH264Settings s;
    change(s);
    return s;
  };
  // The ROWS variable selects rows by their index in this list; row 0 is the defaults.
  const std::vector<Row> rows = {
      {"starting: screen, 4 slices, 4 threads, low", OpenH264Settings{}},
      {"chosen: 2 slices, 2 threads", ChosenOpenH264Settings()},
      {"1 slice, 1 thread", with([](OpenH264Settings& s) {
         s.slices = 1;
         s.threads = 1;
       })},
      {"4 slices, 2 threads", with([](OpenH264Settings& s) { s.threads = 2; })},
      {"scene change off", with([](OpenH264Settings& s) { s.sceneChange = Tristate::Off; })},
      {"background detection off", with([](OpenH264Settings& s) { s.backgroundDetection = Tristate::Off; })},
      {"adaptive quant off", with([](OpenH264Settings& s) { s.adaptiveQuant = Tristate::Off; })},
      {"scene+bgd+aq off", with([](OpenH264Settings& s) {
         s.sceneChange = Tristate::Off;
         s.backgroundDetection = Tristate::Off;
         s.adaptiveQuant = Tristate::Off;
       })},
      {"long-term reference on", with([](OpenH264Settings& s) { s.longTermReference = Tristate::On; })},
      {"frame skip off", with([](OpenH264Settings& s) { s.frameSkip = false; })},
      {"medium complexity", with([](OpenH264Settings& s) { s.complexity = 1; })},
      {"camera usage", with([](OpenH264Settings& s) { s.screenContent = false; })},
      {"camera, 2 slices, 2 threads", with([](OpenH264Settings& s) {
         s.screenContent = false;
         s.slices = 2;
         s.threads = 2;
       })},
      {"2 slices, 2 threads, frame skip off", with([](OpenH264Settings& s) {
         s.slices = 2;
         s.threads = 2;
         s.frameSkip = false;
       })},
      {"4 slices, 2 threads, frame skip off", with([](OpenH264Settings& s) {
         s.threads = 2;
         s.frameSkip = false;
       })},
  };
  // strtoul advances p past each number and a comma is skipped, so ROWS=0,3,9 yields 0, 3 and 9.
  std::vector<size_t> only;
  if (const char* env = std::getenv("ROWS")) {
    for (const char* p = env; *p;) {
      only.push_back(std::strtoul(p, const_cast<char**>(&p), 10));
      if (*p == ',') ++p;
    }
  }

  std::printf("OpenH264 settings at %dx%d, %d kbit/s; frames recorded:", size.width, size.height,
              kStartBitrate / 1000);
  for (const auto& r : recordings)
    std::printf(" %s %zu in %.1f s;", r.name.c_str(), r.frames.size(), r.seconds);
  std::printf("\n%-42s %-10s %8s %8s %8s %6s %7s %9s\n", "settings", "activity", "enc p50", "enc p99",
              "kbit/s", "skips", "PSNR", "repeat ms");
  std::string error;
  for (size_t ri = 0; ri < rows.size(); ++ri) {
    if (!only.empty() && std::find(only.begin(), only.end(), ri) == only.end()) continue;
    const Row& row = rows[ri];
    for (const auto& rec : recordings) {
      // Each row and recording pair gets a fresh encoder and decoder, so rate-control and
      // reference state never carry over between measurements.
      auto encoder = CreateOpenH264EncoderWith(size.width, size.height, kStartBitrate, row.settings);
      auto decoder = CreateOpenH264Decoder(error);
      if (!encoder || !decoder) {
        std::printf("%-42s %-10s could not start\n", row.name, rec.name.c_str());
        continue;
      }
      std::vector<double> encodeMs;
      size_t bytes = 0;
      int skips = 0;
      double sqErr = 0;
      double samples = 0;
      // Until the first picture is decoded, the source is compared against this all-zero buffer.
      std::vector<uint8_t> shown(frameBytes, 0);  // the viewer's picture, I420
      std::vector<uint8_t> out;
      const int w = size.width, h = size.height;
      for (size_t i = 0; i < rec.frames.size(); ++i) {
        Buffer buffer(rec.frames[i].data());
        out.clear();
        int64_t ts = 0;
        const auto t0 = Clock::now();
        // Timestamps advance one frame interval per recorded frame, and the boolean is true only
        // for i == 0. A false return is counted as a skip.
        const bool got =
            encoder->Encode({nullptr, &buffer}, static_cast<int64_t>(i) * kFrameIntervalUs, i == 0, out, ts);
        encodeMs.push_back(Ms(Clock::now() - t0));
        if (!got) {
          ++skips;
        } else {
          bytes += out.size();
          DecodedPicture pic;
          // shown changes only when a whole picture is decoded; otherwise the previous picture
          // stays, so skipped or undecodable frames lower the PSNR through the stale image.
          if (decoder->Decode(out, pic) == DecodeStatus::Picture) {
            for (int y = 0; y < h; ++y)
              std::memcpy(&shown[size_t(y) * w], pic.y + y * pic.yStride, size_t(w));
            // shown is I420: a Y plane of w*h bytes, then U and V of w*h/4 each. The copies go row
            // by row because the decoder's strides can exceed the width.
            uint8_t* u = shown.data() + size_t(w) * h;
            uint8_t* v = u + size_t(w) * h / 4;
            for (int y = 0; y < h / 2; ++y) {
              std::memcpy(u + size_t(y) * (w / 2), pic.u + y * pic.uvStride, size_t(w / 2));
              std::memcpy(v + size_t(y) * (w / 2), pic.v + y * pic.uvStride, size_t(w / 2));
            }
          }
        }
        // In the recorded NV12 frame, luma comes first and chroma starts at w*h with U and V
        // interleaved.
        const uint8_t* src = rec.frames[i].data();
        const uint8_t* uv = src + size_t(w) * h;
        const double ey = PlaneSquaredError(src, w, shown.data(), w, w, h, 1);
        const double eu = PlaneSquaredError(uv, w, shown.data() + size_t(w) * h, w / 2, w / 2, h / 2, 2);
        const double ev =
            PlaneSquaredError(uv + 1, w, shown.data() + size_t(w) * h * 5 / 4, w / 2, w / 2, h / 2, 2);
        // 4:1:1 weighting of the planes' PSNR as a mean squared error.
        sqErr += (4 * ey / (double(w) * h) + eu / (double(w) * h / 4) + ev / (double(w) * h / 4)) / 6;
        // Each frame's weighted MSE is (4*Y + U + V)/6, with each plane's MSE taken per sample;
        // for example, Y 2, U 1, V 1 gives 10/6 ≈ 1.67. PSNR is then taken of the mean over
        // frames, not averaged per frame.
        samples += 1;
      }
      // The once-a-second repeat of the last picture.
      std::vector<double> repeat;
      // The last recorded frame is encoded ten more times, with timestamps continuing after the
      // recording; the median of these times goes in the repeat column.
      Buffer last(rec.frames.back().data());
      for (int i = 0; i < 10; ++i) {
        out.clear();
        int64_t ts = 0;
        const auto t0 = Clock::now();
        encoder->Encode({nullptr, &last}, int64_t(rec.frames.size() + i) * kFrameIntervalUs, false, out, ts);
        repeat.push_back(Ms(Clock::now() - t0));
      }
      // kbit/s is bytes*8 divided by the recording's seconds and by 1000; for example, 250,000
      // bytes over 2 s is 1000 kbit/s.
      std::printf("%-42s %-10s %8.2f %8.2f %8.0f %6d %7.2f %9.2f\n", row.name, rec.name.c_str(),
                  Pct(encodeMs, 0.5), Pct(encodeMs, 0.99), double(bytes) * 8 / rec.seconds / 1000, skips,
                  Psnr(sqErr / samples), Pct(repeat, 0.5));
      std::fflush(stdout);
    }
  }
  return 0;
}
