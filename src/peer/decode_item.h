#pragma once
// One complete unit from the video channel, as the viewer's decode queue
// takes it.
#include <cstdint>
#include <vector>

namespace morvanta {

enum DecodeItemKind : int32_t {
  kDecodeFrame = 0,        // a frame that started with type 0: decode and show
  kDecodeFrameHidden = 1,  // a frame that started with type 4: decode, not shown over a still
  kDecodeStill = 2,        // a lossless still
};

struct DecodeItem {
  int64_t timestamp = 0;  // the host's capture time in microseconds; 0 for a still
  std::vector<uint8_t> payload;
  int32_t kind = kDecodeFrame;
  // Stills only (0 for frames).
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t uncompressedSize = 0;
};

}  // namespace morvanta
