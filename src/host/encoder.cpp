/*
 * Swaps in a factory-made encoder, touching the slot only when the factory returns one.
 */
#include "host/encoder.h"

namespace morvanta {

bool CreateOpenH264Enc(int32_t width, int32_t height, int32_t bitrate, EncoderSlot& slot,
                       std::atomic<bool>& keyFrameRequest, const EncoderFactory& factory) {
  auto encoder = factory(width, height, bitrate);
  if (!encoder) return false;
  slot.encoder = std::move(encoder);
  slot.hardware = false;
  // The new encoder starts with a key frame request.
  keyFrameRequest = true;
  return true;
}

}  // namespace morvanta
