/*
 * Turns captured BGRA pictures into one reusable NV12 buffer for the encoder. OutputSizeFor picks
 * an even output size, and SetOutputSize sizes the buffer and marks it stale. The one-argument
 * Convert scales the picture when needed and fills the whole buffer; the two-argument Convert
 * rewrites only changed rows of a buffer that a full conversion already filled. Nv12 returns the
 * buffer only while valid_ is set.
 */
#include "host/convert.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>

namespace morvanta {

// Example: 3441x1440 gives a height of 1440 * 1920 / 3441 = 803, made even as 802, so 1920x802.
// The 64-bit product keeps height * 1920 from overflowing.
FrameSize OutputSizeFor(FrameSize capture) {
  FrameSize out = capture;
  if (out.width > kMaxOutputWidth) {
    out.height = static_cast<int32_t>(int64_t{out.height} * kMaxOutputWidth / out.width);
    out.width = kMaxOutputWidth;
  }
  out.width &= ~1;
  out.height &= ~1;
  return out;
}

void BgraToNv12(const uint8_t* bgra, int32_t stride, int32_t width, int32_t height, uint8_t* nv12) {
  uint8_t* y = nv12;
  // The UV plane starts right after the width * height Y bytes. libyuv's ARGB order is B, G, R, A
  // in memory, which matches the BGRA input.
  uint8_t* uv = nv12 + static_cast<size_t>(width) * static_cast<size_t>(height);
  libyuv::ARGBToNV12(bgra, stride, y, width, uv, width, width, height);
}

void CpuConverter::SetOutputSize(FrameSize output) {
  output_ = output;
  valid_ = false;
  nv12_.resize(static_cast<size_t>(output.width) * static_cast<size_t>(output.height) * 3 / 2);
}

EncoderInput CpuConverter::Convert(const ImageView& image, std::optional<PixelRect> changed) {
  if (!changed || !valid_ || !image.pixels || image.width != output_.width || image.height != output_.height)
    return Convert(image);
  // Whole chroma rows: a band from an even row to an even row.
  const int32_t top = std::clamp(changed->top, 0, output_.height) & ~1;
  // Example: changed rows 5 to 7 give top 4 and bottom 8, so Y rows 4..7 and chroma rows 2..3 are
  // rewritten. bottom is capped at the output height.
  const int32_t bottom = std::min(output_.height, (std::clamp(changed->bottom, 0, output_.height) + 1) & ~1);
  // An empty band leaves the buffer and valid_ as they are.
  if (bottom <= top) return {nullptr, this};
  const size_t width = static_cast<size_t>(output_.width);
  uint8_t* y = nv12_.data() + width * static_cast<size_t>(top);
  uint8_t* uv =
      nv12_.data() + width * static_cast<size_t>(output_.height) + width * static_cast<size_t>(top / 2);
  libyuv::ARGBToNV12(image.pixels + static_cast<ptrdiff_t>(top) * image.stride, image.stride, y,
                     output_.width, uv, output_.width, output_.width, bottom - top);
  return {nullptr, this};
}

EncoderInput CpuConverter::Convert(const ImageView& image) {
  // Cleared first, so every early return leaves Nv12 returning null until a full conversion
  // succeeds.
  valid_ = false;
  if (!image.pixels || output_.width <= 0 || output_.height <= 0) return {nullptr, this};
  const uint8_t* source = image.pixels;
  int32_t stride = image.stride;
  if (image.width != output_.width || image.height != output_.height) {
    scaled_.resize(static_cast<size_t>(output_.width) * static_cast<size_t>(output_.height) * 4);
    if (libyuv::ARGBScale(image.pixels, image.stride, image.width, image.height, scaled_.data(),
                          output_.width * 4, output_.width, output_.height, libyuv::kFilterLinear) != 0)
      return {nullptr, this};
    source = scaled_.data();
    stride = output_.width * 4;
  }
  BgraToNv12(source, stride, output_.width, output_.height, nv12_.data());
  valid_ = true;
  return {nullptr, this};
}

std::unique_ptr<GpuConverter> SetupGpuConverter(ScreenCapture&, FrameSize) {
  return nullptr;
}

}  // namespace morvanta
