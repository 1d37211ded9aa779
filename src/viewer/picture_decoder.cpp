/*
 * Runs on the decode thread for each queued unit: stills are unpacked straight into the scratch
 * buffer, frames go through the video decoder and an I420 to ARGB conversion, and either result is
 * swapped into the shared frame before a repaint is requested. Decode errors and early black
 * pictures feed PictureHealth, whose Check decides when to ask the host to fall back. The counters
 * collect bytes, frames, decode time and latency.
 */
#include "viewer/picture_decoder.h"

#include <libyuv/convert_argb.h>

#include <chrono>
#include <string>

#include "codec/still.h"
#include "core/log.h"
#include "core/trace.h"

namespace morvanta {

int64_t WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

PictureDecoder::PictureDecoder(ViewerPicture& picture, std::unique_ptr<VideoDecoder> decoder,
                               ViewerControlWriter& control, std::function<void()> repaint, Clocks clocks)
    : picture_(picture),
      decoder_(std::move(decoder)),
      control_(control),
      repaint_(std::move(repaint)),
      clocks_(std::move(clocks)) {
  health_.nowMicros = clocks_.steadyMicros;
}

void PictureDecoder::Process(VideoUnit&& item) {
  if (item.kind == VideoKind::Still)
    ProcessStill(item);
  else
    ProcessFrame(item);
}

void PictureDecoder::ProcessStill(const VideoUnit& item) {
  const int64_t start = clocks_.steadyMicros();
  picture_.counters.bytes += static_cast<int64_t>(item.payload.size());
  const int width = static_cast<int>(item.width);
  const int height = static_cast<int>(item.height);
  if (!UnpackStill(item.payload, item.uncompressedSize, width, height, buffer_)) {
    Log("[viewer] bad still ignored");
    return;
  }
  // A still is published with timestamp 0 and adds no latency sample.
  PublishPicture(picture_.frame, buffer_, width, height, 0);
  picture_.stillShown = true;
  const int64_t elapsed = clocks_.steadyMicros() - start;
  picture_.counters.decodeMicros += elapsed;
  Log("[viewer] lossless still " + std::to_string(width) + "x" + std::to_string(height) + " " +
      std::to_string(item.payload.size() / 1024) + " KB, " + std::to_string(elapsed / 1000) + " ms");
  RequestRepaint();
}

void PictureDecoder::CountBad() {
  ++health_.badDecodes;
  if (health_.Check()) control_.ReportDecodeFailure();
}

void PictureDecoder::ProcessFrame(const VideoUnit& item) {
  const int64_t start = clocks_.steadyMicros();
  DecodedPicture decoded;
  const DecodeStatus status = decoder_ ? decoder_->Decode(item.payload, decoded) : DecodeStatus::Error;
  TraceStage("viewer frame decoded");
  picture_.counters.bytes += static_cast<int64_t>(item.payload.size());
  if (status == DecodeStatus::Error) {
    CountBad();
    control_.RequestKeyFrame();
    return;
  }
  if (status == DecodeStatus::NoPicture) {
    // Output without a picture counts as bad only until the first non-black picture has been seen.
    if (!health_.goodPictureSeen) CountBad();
    return;
  }

  // Any produced picture answers the key-frame request and ends the run of bad decodes.
  control_.KeyFrameArrived();
  health_.badDecodes = 0;
  if (!health_.goodPictureSeen) {
    // Until a non-black picture appears, each picture whose sampled luma peaks at 24 or less
    // counts as black; black pictures are still shown.
    if (SampleLumaMax(decoded.y, decoded.yStride, decoded.width, decoded.height) <= kBlackLumaMax) {
      ++health_.blackPictures;
      if (health_.Check()) control_.ReportDecodeFailure();
    } else {
      health_.goodPictureSeen = true;
      health_.blackPictures = 0;
    }
  }

  // A unit of kind Frame replaces a still; any other kind is withheld while the still is on
  // screen.
  if (item.kind == VideoKind::Frame) {
    picture_.stillShown = false;
  } else if (picture_.stillShown.load()) {
    // Decoded so the decoder keeps its references, but the still stays.
    ++picture_.counters.frames;
    ++picture_.counters.totalFrames;
    return;
  }

  buffer_.resize(static_cast<size_t>(decoded.width) * decoded.height * 4);
  libyuv::I420ToARGB(decoded.y, decoded.yStride, decoded.u, decoded.uvStride, decoded.v, decoded.uvStride,
                     buffer_.data(), decoded.width * 4, decoded.width, decoded.height);
  PublishPicture(picture_.frame, buffer_, decoded.width, decoded.height, item.timestamp);
  TraceStage("viewer frame published");

  picture_.counters.decodeMicros += clocks_.steadyMicros() - start;
  ++picture_.counters.frames;
  ++picture_.counters.totalFrames;
  // Latency compares the viewer's wall clock with the host's capture timestamp, so any clock
  // difference between the two machines is part of it.
  picture_.counters.latencySum += clocks_.wallMicros() - item.timestamp;
  ++picture_.counters.latencyCount;
  RequestRepaint();
}

void PictureDecoder::RequestRepaint() {
  // Only the first call after a paint has started calls repaint_; paintEvent clears the flag
  // again.
  if (!picture_.paintPending.exchange(true) && repaint_) repaint_();
}

}  // namespace morvanta
