#pragma once
// The viewer's picture machinery in one place: the decode and input queues,
// their worker threads, the decoder and the window. The viewer session builds
// one, hands it complete frames and stills, and stops it in the shutdown.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "peer/chunking.h"
#include "viewer/decode_queue.h"
#include "viewer/input_capture.h"
#include "viewer/input_queue.h"
#include "viewer/picture_decoder.h"
#include "viewer/picture_state.h"
#include "viewer/picture_window.h"
#include "viewer/worker_threads.h"

namespace morvanta {

// What the picture needs of the peer link. Any thread.
class PictureLink {
 public:
  virtual ~PictureLink() = default;
  // "key" unless a request is outstanding.
  virtual void RequestKeyFrame() = 0;
  // The decoder produced a picture: the outstanding key request is answered.
  virtual void KeyFrameArrived() = 0;
  // "decfail" when the control channel is open.
  virtual void SendDecfail() = 0;
  // One encoded input event on the input channel, when it is open.
  virtual void SendInput(const std::string& event) = 0;
  // Input may be queued: the partner is verified and the input channel
  // exists and is open.
  virtual bool InputAccepted() = 0;
};

class PictureSession final : private PictureEvents {
 public:
  // `decoder` may be null (every frame is then a decoding error). `ending`
  // is the session's ending flag; it must outlive this object.
  PictureSession(PictureLink& link, PictureWindowHost& windowHost, std::unique_ptr<VideoDecoder> decoder,
                 const std::atomic<bool>& ending, bool viewOnly, bool darkTheme, bool actualSize);
  ~PictureSession() override;

  PictureWindow& Window() { return *window_; }
  ViewerPicture& Picture() { return picture_; }
  InputQueue& Input() { return inputQueue_; }
  InputCapture& Capture() { return inputCapture_; }
  std::atomic<bool>& ViewOnly() { return viewOnly_; }

  // PushDecodeItem: the video channel's handler, for every complete item.
  void PushDecodeItem(VideoUnit&& item);
  // StartViewerThreads: once; a thread that exists is not started again, and
  // nothing starts after StopThreads. Any thread.
  void StartThreads();
  // The shutdown's step, after the ending flag was set: input thread, then
  // decode thread, then (with `log`) the joined lines and the frame total.
  void StopThreads(bool log = true);

 private:
  void RequestKeyFrame() override { link_.RequestKeyFrame(); }
  void PictureProduced() override { link_.KeyFrameArrived(); }
  void SendDecfail() override { link_.SendDecfail(); }
  void RequestRepaint() override { window_->PostRepaint(); }

  PictureLink& link_;
  const std::atomic<bool>& ending_;
  std::atomic<bool> viewOnly_;
  ViewerPicture picture_;
  DecodeQueue decodeQueue_;
  InputQueue inputQueue_;
  InputCapture inputCapture_;
  std::unique_ptr<PictureWindow> window_;
  PictureDecoder decoder_;
  std::mutex threadsMutex_;
  ViewerThreads threads_;
  bool stopped_ = false;
};

}  // namespace morvanta
