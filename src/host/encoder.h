#pragma once
// H.264 encoders behind one interface. The stream loop owns exactly one at a
// time; every call comes from the stream thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/convert.h"

namespace morvanta {

class IEnc {
 public:
  virtual ~IEnc() = default;
  // A description for the log.
  virtual std::string Name() const = 0;
  // Appends one access unit in Annex B form to `out` (cleared by the caller);
  // false when there is no output for this frame (a skipped frame, a missing
  // picture or a failure). `outTimestampUs` receives the timestamp of the
  // bytes produced.
  virtual bool Encode(const EncoderInput& frame, int64_t timestampUs, bool forceIdr, std::vector<uint8_t>& out,
                      int64_t& outTimestampUs) = 0;
  // Takes effect for the following frames.
  virtual void SetBitrate(int32_t bitsPerSecond) = 0;
};

// The stream loop's encoder and whether it is a hardware one.
struct EncoderSlot {
  std::unique_ptr<IEnc> encoder;
  bool hardware = false;
};

// Builds an encoder of the given size and bit rate; null on failure.
using EncoderFactory = std::function<std::unique_ptr<IEnc>(int32_t width, int32_t height, int32_t bitrate)>;

// The software encoder (OpenH264); null (after logging "[enc] OpenH264 init
// failed") when the library refuses the configuration.
std::unique_ptr<IEnc> CreateOpenH264Encoder(int32_t width, int32_t height, int32_t bitrate);

// Puts a new software encoder into `slot`: on success the old encoder is
// destroyed, the hardware flag cleared and a key frame requested. On failure
// the slot is unchanged.
bool CreateOpenH264Enc(int32_t width, int32_t height, int32_t bitrate, EncoderSlot& slot,
                       std::atomic<bool>& keyFrameRequest, const EncoderFactory& factory = CreateOpenH264Encoder);

}  // namespace morvanta
