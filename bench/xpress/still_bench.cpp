// PackStill / UnpackStill on 1920x1080 pictures: a captured desktop (see
// capture-desktop.sh; without one a drawn desktop stands in) and a smooth
// gradient. Prints compressed sizes next to zstd -1 and zlib -1 of the same
// raw still, then times the calls. Goals: PackStill <= 40 ms, UnpackStill
// <= 15 ms per 1080p still.
//   still_bench [--desktop=FILE.bgra] [benchmark flags]
#include <benchmark/benchmark.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec/still.h"
#include "xpress/xpress.h"

namespace {

using morvanta::PackedStill;
using morvanta::PackStill;
using morvanta::UnpackStill;

// Every picture is 1920x1080 at 4 bytes per pixel (BGRA), which is 8 294 400 bytes.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

struct Picture {
  std::string name;
  std::vector<uint8_t> bgra;
};

// Paints a rectangle, cut off at the picture's right and bottom edges, with alpha always 255.
void Fill(std::vector<uint8_t>& img, int x0, int y0, int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  for (int y = y0; y < y0 + h && y < kHeight; ++y)
    for (int x = x0; x < x0 + w && x < kWidth; ++x) {
      uint8_t* p = &img[(static_cast<size_t>(y) * kWidth + x) * 4];
      p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
}

// Wallpaper, windows with title bars and lines of 6x12 glyphs: a stand-in
// for a screenshot when none was captured.
std::vector<uint8_t> DrawnDesktop() {
  std::vector<uint8_t> img(static_cast<size_t>(kWidth) * kHeight * 4);
  // The wallpaper is a vertical gradient drawn one row at a time. For example, blue runs from 94
  // at y=0 to 94 + 1079*74/1080 = 167 on the last row.
  for (int y = 0; y < kHeight; ++y)
    Fill(img, 0, y, kWidth, 1, static_cast<uint8_t>(94 + y * 74 / kHeight), static_cast<uint8_t>(66 + y * 72 / kHeight),
         static_cast<uint8_t>(36 + y * 57 / kHeight));
  // The fixed seed draws the same desktop on every run, so sizes and timings stay comparable
  // between runs.
  std::mt19937 rng(7);
  uint16_t glyphs[96][12];
  for (auto& g : glyphs)
    for (auto& row : g) row = static_cast<uint16_t>(rng() & rng() & 0x3F);
  // Each window is given as x, y, width, height.
  const int windows[][4] = {{30, 40, 900, 700}, {960, 30, 880, 520}, {980, 600, 700, 300}, {300, 760, 500, 280}};
  for (const auto& w : windows) {
    Fill(img, w[0], w[1], w[2], w[3], 255, 255, 255);
    // The title bar covers the top 22 rows of the white body.
    Fill(img, w[0], w[1], w[2], 22, 200, 160, 120);
    for (int line = 0; (line + 2) * 14 < w[3]; ++line) {
      // A line holds up to width/6 - 5 glyphs. For width 900 that is 900/6 - 4 = 146, so rng()%146
      // gives 0 to 145 glyphs.
      const int len = static_cast<int>(rng() % static_cast<unsigned>(w[2] / 6 - 4));
      for (int c = 0; c < len; ++c) {
        const auto& g = glyphs[rng() % 96];
        for (int gy = 0; gy < 12; ++gy)
          for (int gx = 0; gx < 6; ++gx)
            if (g[gy] >> gx & 1) Fill(img, w[0] + 8 + c * 6 + gx, w[1] + 28 + line * 14 + gy, 1, 1, 20, 20, 20);
      }
    }
  }
  return img;
}

std::vector<uint8_t> Gradient() {
  std::vector<uint8_t> img(static_cast<size_t>(kWidth) * kHeight * 4);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &img[(static_cast<size_t>(y) * kWidth + x) * 4];
      // Blue follows x, green follows y and red follows x+y. Each runs from 0 at the top-left
      // corner to 255 at the far edge.
      p[0] = static_cast<uint8_t>(x * 255 / (kWidth - 1));
      p[1] = static_cast<uint8_t>(y * 255 / (kHeight - 1));
      p[2] = static_cast<uint8_t>((x + y) * 255 / (kWidth + kHeight - 2));
      p[3] = 255;
    }
  return img;
}

// A function-local static, so the pictures that main fills are the ones the benchmarks pick by
// index.
std::vector<Picture>& Pictures() {
  static std::vector<Picture> pictures;
  return pictures;
}

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs one timed pack and unpack per picture, printed beside the sizes zstd and zlib reach at
// level 1 on the same raw bytes. A failed unpack exits the program.
void PrintSizes() {
  std::printf("%-18s %10s %12s %12s %12s %10s %10s\n", "picture", "raw still", "ours", "zstd -1", "zlib -1", "pack ms",
              "unpack ms");
  for (const Picture& pic : Pictures()) {
    const auto t0 = std::chrono::steady_clock::now();
    const PackedStill s = PackStill(pic.bgra, kWidth, kHeight);
    const auto t1 = std::chrono::steady_clock::now();
    std::vector<uint8_t> back;
    const bool ok = UnpackStill(s.compressed, s.rawSize, kWidth, kHeight, back);
    const auto t2 = std::chrono::steady_clock::now();
    if (!ok) {
      std::printf("%s: unpack failed\n", pic.name.c_str());
      std::exit(1);
    }
    std::vector<uint8_t> raw(s.rawSize);
    // Fills raw (s.rawSize bytes) from the picture, so both library compressors get the same raw
    // still that PackStill compresses.
    morvanta::StillDeltaRows(pic.bgra.data(), kWidth, kHeight, raw.data());
    std::vector<uint8_t> z(ZSTD_compressBound(raw.size()));
    const size_t zstdSize = ZSTD_compress(z.data(), z.size(), raw.data(), raw.size(), 1);
    uLongf zlibSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> zl(zlibSize);
    // zlibSize goes in as the buffer's bound, and compress2 replaces it with the compressed
    // length.
    compress2(zl.data(), &zlibSize, raw.data(), static_cast<uLong>(raw.size()), 1);
    std::printf("%-18s %10u %12zu %12zu %12lu %10.1f %10.1f\n", pic.name.c_str(), s.rawSize, s.compressed.size(),
                zstdSize, static_cast<unsigned long>(zlibSize), Ms(t1 - t0), Ms(t2 - t1));
  }
  std::fflush(stdout);
}

void BM_PackStill(benchmark::State& state) {
  // range(0) is the picture's index in Pictures(), as given by Arg() in main.
  const Picture& pic = Pictures()[static_cast<size_t>(state.range(0))];
  state.SetLabel(pic.name);
  size_t compressed = 0;
  for (auto _ : state) {
    PackedStill s = PackStill(pic.bgra, kWidth, kHeight);
    compressed = s.compressed.size();
    benchmark::DoNotOptimize(s.compressed.data());
  }
  state.counters["compressed"] = static_cast<double>(compressed);
  // Throughput counts 3 bytes per pixel (6 220 800 per still), not the 4 bytes held in memory.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 3);
}

void BM_UnpackStill(benchmark::State& state) {
  const Picture& pic = Pictures()[static_cast<size_t>(state.range(0))];
  state.SetLabel(pic.name);
  // Packs once before the loop, so only unpacking is timed. out is reused from one iteration to
  // the next.
  const PackedStill s = PackStill(pic.bgra, kWidth, kHeight);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    if (!UnpackStill(s.compressed, s.rawSize, kWidth, kHeight, out)) state.SkipWithError("unpack failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kHeight * 3);
}

// The decompressor alone, on the desktop's raw still (bytes = decompressed).
void BM_Decompress(benchmark::State& state) {
  const Picture& pic = Pictures()[static_cast<size_t>(state.range(0))];
  state.SetLabel(pic.name);
  const PackedStill s = PackStill(pic.bgra, kWidth, kHeight);
  std::vector<uint8_t> raw(s.rawSize);
  for (auto _ : state) {
    // Writes into the preallocated raw buffer of s.rawSize bytes. The bytes-processed figure below
    // counts these decompressed bytes.
    if (!morvanta::xpress::Decompress(s.compressed, raw)) state.SkipWithError("decompress failed");
    benchmark::DoNotOptimize(raw.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.rawSize);
}

}  // namespace

int main(int argc, char** argv) {
  std::string desktopFile;
  std::vector<char*> args;
  // args keeps argv[0] and every argument except --desktop=, so benchmark::Initialize never sees
  // our own flag.
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--desktop=", 10) == 0) {
      desktopFile = argv[i] + 10;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (!desktopFile.empty()) {
    std::ifstream f(desktopFile, std::ios::binary);
    std::vector<uint8_t> bgra{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    // The file must hold exactly 8 294 400 bytes, one 1080p BGRA picture.
    if (bgra.size() != static_cast<size_t>(kWidth) * kHeight * 4) {
      std::fprintf(stderr, "%s: expected %d x %d BGRA\n", desktopFile.c_str(), kWidth, kHeight);
      return 1;
    }
    // Pushed before the drawn pictures, so a captured desktop gets index 0.
    Pictures().push_back({"captured desktop", std::move(bgra)});
  }
  Pictures().push_back({"drawn desktop", DrawnDesktop()});
  Pictures().push_back({"gradient", Gradient()});
  PrintSizes();

  // Registers all three benchmarks once per picture, with the picture's index as the argument.
  for (size_t i = 0; i < Pictures().size(); ++i) {
    benchmark::RegisterBenchmark("PackStill", BM_PackStill)->Arg(static_cast<int64_t>(i))->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("UnpackStill", BM_UnpackStill)
        ->Arg(static_cast<int64_t>(i))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Decompress", BM_Decompress)->Arg(static_cast<int64_t>(i))->Unit(benchmark::kMillisecond);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
