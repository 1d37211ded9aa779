#pragma once
// The decoder the decode thread uses: one H.264 access unit in, at most one
// I420 picture out, with no frame of delay.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace morvanta {

enum class DecodeStatus { Error, NoPicture, Picture };

// Planes owned by the decoder, valid until its next call.
struct DecodedPicture {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  int yStride = 0;
  int uvStride = 0;
  int width = 0;
  int height = 0;
};

class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;
  virtual DecodeStatus Decode(std::span<const uint8_t> accessUnit, DecodedPicture& picture) = 0;
};

// OpenH264's decoder with all-zero decoding parameters (no error
// concealment). Null with `error` set when it cannot be created.
std::unique_ptr<VideoDecoder> CreateOpenH264Decoder(std::string& error);

}  // namespace morvanta
