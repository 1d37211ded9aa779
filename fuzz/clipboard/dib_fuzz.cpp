// A received clipboard image: the layout check and the decoder must never read
// outside the payload, whatever its header claims.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/clipboard_dib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  const bool valid = morvanta::CheckDibLayout(bytes).has_value();
  auto decoded = morvanta::DecodeDib(bytes);
  if (decoded && !valid) __builtin_trap();
  if (decoded && decoded->pixels.size() != static_cast<size_t>(decoded->width) * decoded->height) __builtin_trap();
  return 0;
}
