#pragma once
// The stream loop's encoder slot. The stream loop owns exactly one encoder at
// a time; every call comes from the stream thread.
#include <atomic>
#include <cstdint>
#include <memory>

#include "codec/video_encoder.h"

namespace morvanta {

// The stream loop's encoder and whether it is a hardware one.
struct EncoderSlot {
  std::unique_ptr<IEnc> encoder;
  bool hardware = false;
};

// Puts a new software encoder into `slot`: on success the old encoder is
// destroyed, the hardware flag cleared and a key frame requested. On failure
// the slot is unchanged.
bool CreateOpenH264Enc(int32_t width, int32_t height, int32_t bitrate, EncoderSlot& slot,
                       std::atomic<bool>& keyFrameRequest, const EncoderFactory& factory = CreateOpenH264Encoder);

}  // namespace morvanta
