#pragma once
// The captured BGRA image to the NV12 frame the encoders take: the stream's
// output size, a CPU path with libyuv, and the slot for a GPU path.
//
// NV12 here is one buffer of width * height * 3 / 2 bytes: the Y plane
// (stride = width) followed by the interleaved UV plane (stride = width,
// height / 2 rows). Colours are BT.601, limited range (Y 16..235).
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "codec/video_encoder.h"
#include "platform/screen_capture.h"

namespace morvanta {

inline constexpr int32_t kMaxOutputWidth = 1920;

struct FrameSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// Wider than 1920: scaled to 1920 wide keeping the aspect (integer division);
// then both rounded down to even.
FrameSize OutputSizeFor(FrameSize capture);

// The CPU path. Its buffers belong to the stream run and are reused from
// frame to frame.
class CpuConverter final : public Nv12Provider {
 public:
  void SetOutputSize(FrameSize output);
  FrameSize OutputSize() const { return output_; }
  // Converts `image` (scaling with linear filtering when its size differs
  // from the output size). A null image gives a frame whose provider returns
  // null.
  EncoderInput Convert(const ImageView& image);
  // The same, where only the rows of `changed` differ from the image the
  // buffer holds: only those rows are converted (when the buffer holds a
  // picture of the same size and no scaling is needed; otherwise all).
  EncoderInput Convert(const ImageView& image, std::optional<PixelRect> changed);
  const uint8_t* Nv12() override { return valid_ ? nv12_.data() : nullptr; }

 private:
  FrameSize output_;
  std::vector<uint8_t> scaled_;
  std::vector<uint8_t> nv12_;
  bool valid_ = false;
};

// BGRA to NV12 without scaling; `nv12` must hold width * height * 3 / 2 bytes.
void BgraToNv12(const uint8_t* bgra, int32_t stride, int32_t width, int32_t height, uint8_t* nv12);

// A GPU colour converter working on the capture's own surfaces.
class GpuConverter {
 public:
  virtual ~GpuConverter() = default;
  // False when the conversion failed; the run then switches to the CPU path.
  virtual bool Convert(EncoderInput& frame) = 0;
};

// This platform has no GPU video processor: always null, and the run uses the
// CPU path.
std::unique_ptr<GpuConverter> SetupGpuConverter(ScreenCapture& capture, FrameSize output);

}  // namespace morvanta
