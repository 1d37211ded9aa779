/*
 * Decides when repeated decode failures or black pictures call for a fallback request, and samples
 * a luma plane sparsely to judge blackness.
 */
#include "viewer/picture_health.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "core/log.h"

namespace morvanta {

bool PictureHealth::Check() {
  if (badDecodes < kHealthThreshold && blackPictures < kHealthThreshold) return false;
  const int64_t now = nowMicros ? nowMicros() : SteadyMicros();
  // Example: a threshold reached 4 s after the last request returns false and keeps both counts,
  // so the next bad result checks again.
  if (requested && now - lastDecfailTime < kDecfailSpacingMicros) return false;
  requested = true;
  lastDecfailTime = now;
  Log("[viewer] video not decodable/black (" + std::to_string(badDecodes) + " bad, " + std::to_string(blackPictures) +
      " black), asking host to fall back");
  badDecodes = 0;
  blackPictures = 0;
  return true;
}

int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int SampleLumaMax(const uint8_t* y, int stride, int width, int height) {
  int largest = 0;
  for (int j = 1; j <= 15; ++j) {
    const uint8_t* row = y + static_cast<ptrdiff_t>(height * j / 16) * stride;
    // The sampled points stay inside the plane, since width·15/16 is less than width.
    for (int i = 1; i <= 15; ++i) largest = std::max<int>(largest, row[width * i / 16]);
  }
  return largest;
}

}  // namespace morvanta
