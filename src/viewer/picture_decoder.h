#pragma once
// What the decode thread does with each item of the decode queue: a frame is
// decoded and shown (or withheld while a lossless still is on screen), a still
// is unpacked and shown. Feeds the picture health checks and the counters.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codec/video_decoder.h"
#include "peer/chunking.h"
#include "peer/control_writer.h"
#include "viewer/picture_health.h"
#include "viewer/picture_state.h"

namespace morvanta {

// Wall clock in microseconds since 1970, the clock of the host's timestamps.
int64_t WallMicros();

struct DecodeClocks {
  std::function<int64_t()> wallMicros = WallMicros;      // latency
  std::function<int64_t()> steadyMicros = SteadyMicros;  // elapsed times, decfail spacing
};

class PictureDecoder {
 public:
  using Clocks = DecodeClocks;

  // `control` takes the key-frame requests (after a decoding error), their
  // answers (a produced picture) and the fallback requests; `repaint` is
  // called when a new picture is ready and no repaint was pending.
  PictureDecoder(ViewerPicture& picture, std::unique_ptr<VideoDecoder> decoder, ViewerControlWriter& control,
                 std::function<void()> repaint, Clocks clocks = {});

  // ProcessDecodeItem; decode thread only.
  void Process(VideoUnit&& item);

  const PictureHealth& Health() const { return health_; }

 private:
  void ProcessStill(const VideoUnit& item);
  void ProcessFrame(const VideoUnit& item);
  void CountBad();
  void RequestRepaint();

  ViewerPicture& picture_;
  std::unique_ptr<VideoDecoder> decoder_;
  ViewerControlWriter& control_;
  std::function<void()> repaint_;
  Clocks clocks_;
  PictureHealth health_;
  // Where the next picture is built before it is swapped in.
  std::vector<uint8_t> buffer_;
};

}  // namespace morvanta
