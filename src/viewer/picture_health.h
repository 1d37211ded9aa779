#pragma once
// Picture health: video that cannot be decoded, or decodes only to black
// pictures before the first real one, makes the viewer ask the host to fall
// back one step ("decfail"), at most once every 6 s and each time only after
// 20 further bad results or black pictures. Decode thread only.
#include <cstdint>
#include <functional>

namespace morvanta {

inline constexpr int32_t kHealthThreshold = 20;
inline constexpr int64_t kDecfailSpacingMicros = 6000000;
// A picture whose largest sampled luma value is at most this is black.
inline constexpr int kBlackLumaMax = 24;

struct PictureHealth {
  // A monotonic clock in microseconds; injectable for tests.
  std::function<int64_t()> nowMicros;

  int32_t badDecodes = 0;     // consecutive bad results
  int32_t blackPictures = 0;  // black pictures before the first good one
  bool goodPictureSeen = false;
  // When the last "decfail" was asked for; none yet while `requested` is false.
  int64_t lastDecfailTime = 0;
  bool requested = false;

  // After each counted bad result or black picture. True when "decfail" is
  // due now: the line is logged and both counts are reset; the caller sends.
  bool Check();
};

// The default clock of PictureHealth (steady, in microseconds).
int64_t SteadyMicros();

// The largest luma value over the 15 × 15 points (width·i/16, height·j/16),
// i, j = 1…15; rows addressed with `stride`.
int SampleLumaMax(const uint8_t* y, int stride, int width, int height);

}  // namespace morvanta
