/*
 * Moves pictures between decoding and painting by swapping vectors under the frame mutex; the
 * sequence number tells the painter whether a new picture arrived.
 */
#include "viewer/picture_state.h"

#include <utility>

namespace morvanta {

bool TakeNewestPicture(ViewerFrame& frame, PaintFrame& paint) {
  std::lock_guard lock(frame.mutex);
  // With no picture yet, or when the painter already holds this sequence, paint is left untouched.
  if (frame.width <= 0 || frame.sequence == paint.sequence) return false;
  std::swap(frame.bgra, paint.bgra);
  paint.width = frame.width;
  paint.height = frame.height;
  paint.sequence = frame.sequence;
  paint.timestamp = frame.timestamp;
  return true;
}

void PublishPicture(ViewerFrame& frame, std::vector<uint8_t>& buffer, int32_t width, int32_t height,
                    int64_t timestamp) {
  std::lock_guard lock(frame.mutex);
  std::swap(frame.bgra, buffer);
  frame.width = width;
  frame.height = height;
  frame.timestamp = timestamp;
  ++frame.sequence;
}

}  // namespace morvanta
