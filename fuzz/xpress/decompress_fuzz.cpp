// Arbitrary bytes with an arbitrary declared size: the decompressor must
// refuse or succeed without touching memory outside its buffers. The first
// three bytes choose the size (up to 4 MiB, enough for several blocks and
// for long matches) and the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "xpress/xpress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t declared = (static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8 |
                           static_cast<size_t>(data[2]) << 16) &
                          ((size_t{1} << 22) - 1);
  std::vector<uint8_t> out;
  (void)morvanta::xpress::Decompress(std::span<const uint8_t>(data + 3, size - 3), declared, out);
  return 0;
}
