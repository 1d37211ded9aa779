#pragma once
// The pictures of one PipeWire video stream (a screen-cast node of the
// desktop's compositor), as top-down BGRA images: BGRx or BGRA in memfd or
// shared-memory buffers, each frame copied once out of the compositor's buffer
// (which goes back to it at once) into a spare image that the reader then
// takes without a copy. The compositor's damage regions come with each frame.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/screen_capture.h"

namespace morvanta {

struct PipeWireFrame {
  std::vector<uint8_t> pixels;  // width * 4 bytes a row
  int32_t width = 0;
  int32_t height = 0;
  // The changed areas since the previous frame taken (the whole image when
  // the compositor said nothing, or frames were missed).
  std::vector<PixelRect> damage;
};

class PipeWireFrames {
 public:
  virtual ~PipeWireFrames() = default;
  enum class Wait { Frame, Timeout, Failed };
  // Waits up to `timeoutMs` for a frame newer than the last one taken and
  // swaps it into `frame` (whose old buffer becomes the next spare).
  virtual Wait Take(PipeWireFrame& frame, int timeoutMs) = 0;
  virtual std::string Error() const = 0;
};

// Connects to the PipeWire daemon of this session and to node `nodeId`;
// null with `error` set on failure.
std::unique_ptr<PipeWireFrames> ConnectPipeWireFrames(uint32_t nodeId, std::string& error);

}  // namespace morvanta
