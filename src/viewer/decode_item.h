#pragma once
// One unit for the viewer's decoder, as the decode queue takes it.
#include <cstdint>
#include <utility>
#include <vector>

#include "peer/chunking.h"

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

static_assert(kDecodeFrame == static_cast<int32_t>(VideoKind::Frame) &&
              kDecodeFrameHidden == static_cast<int32_t>(VideoKind::HiddenFrame) &&
              kDecodeStill == static_cast<int32_t>(VideoKind::Still));

// The decode queue's unit for a complete unit of the video channel (the
// payload is moved, not copied).
inline DecodeItem ToDecodeItem(VideoUnit&& unit) {
  DecodeItem item;
  item.timestamp = unit.timestamp;
  item.payload = std::move(unit.payload);
  item.kind = static_cast<int32_t>(unit.kind);
  item.width = unit.width;
  item.height = unit.height;
  item.uncompressedSize = unit.uncompressedSize;
  return item;
}

}  // namespace morvanta
