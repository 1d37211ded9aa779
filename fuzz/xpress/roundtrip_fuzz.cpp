// Whatever goes in must come out unchanged. The first byte selects a shape
// that makes matches likely (the input as is, repeated, or stretched into
// runs), so the fuzzer reaches long and overlapping matches and block
// boundaries, not only literals.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "xpress/xpress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> input(data + 1, data + size);
  if (mode % 3 == 1) {
    // Repeated until past a block boundary.
    const size_t unit = input.size();
    while (unit != 0 && input.size() < size_t{65536} + (mode >> 2) * 16u) input.insert(input.end(), data + 1, data + size);
  } else if (mode % 3 == 2) {
    // Each byte stretched into a run.
    std::vector<uint8_t> runs;
    for (uint8_t b : input) {
      runs.insert(runs.end(), 1 + b % 61 * (mode >> 5), b);
      if (runs.size() > 140000) break;
    }
    input = std::move(runs);
  }
  const auto packed = morvanta::xpress::Compress(input);
  std::vector<uint8_t> back;
  if (!morvanta::xpress::Decompress(packed, input.size(), back) || back != input) std::abort();
  return 0;
}
