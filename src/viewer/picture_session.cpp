/*
 * Wires the queues, input capture, window, decoder and worker threads together. Members are built
 * in declaration order, so the picture and queues exist before the capture, window and decoder
 * that refer to them. Frames enter through PushDecodeItem, and the threads run only between
 * StartThreads and StopThreads, which the mutex and stopped_ limit to one start and one stop.
 */
#include "viewer/picture_session.h"

#include "core/trace.h"

namespace morvanta {

PictureSession::PictureSession(PictureLink& link, ViewerControlWriter& control, PictureWindowHost& windowHost,
                               std::unique_ptr<VideoDecoder> decoder, const std::atomic<bool>& ending, bool viewOnly,
                               bool darkTheme, bool actualSize)
    : link_(link),
      control_(control),
      viewOnly_(viewOnly),
      inputCapture_(inputQueue_, viewOnly_, [&link] { return link.InputAccepted(); }),
      window_(std::make_unique<PictureWindow>(picture_, windowHost, viewOnly_, darkTheme, &inputCapture_)),
      decoder_(picture_, std::move(decoder), control, [this] { window_->PostRepaint(); }),
      threads_(decodeQueue_, inputQueue_, ending) {
  window_->SetViewMode(actualSize, false);
}

PictureSession::~PictureSession() {
  // The threads end only once the ending flag is set; the shutdown sets it
  // before this runs.
  threads_.Join();
}

void PictureSession::PushDecodeItem(VideoUnit&& item) {
  TraceStage("viewer frame received");
  // When Push reports an overflow a key frame is requested; the callback it is given clears
  // stillShown.
  const bool overflow = decodeQueue_.Push(std::move(item), [this] { picture_.stillShown = false; });
  if (overflow) control_.RequestKeyFrame();
}

void PictureSession::StartThreads() {
  std::lock_guard lock(threadsMutex_);
  if (stopped_) return;
  threads_.Start([this](VideoUnit&& item) { decoder_.Process(std::move(item)); },
                 [this](const std::string& event) {
                   link_.SendInput(event);
                   TraceStage("viewer input sent");
                 });
}

void PictureSession::StopThreads(bool log) {
  std::lock_guard lock(threadsMutex_);
  if (stopped_) return;
  stopped_ = true;
  if (log)
    threads_.Stop(picture_.counters.totalFrames.load());
  else
    threads_.Join();
}

}  // namespace morvanta
