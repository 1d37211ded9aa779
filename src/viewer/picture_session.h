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
  // One encoded input event on the input channel, when it is open.
  virtual void SendInput(const std::string& event) = 0;
  // Input may be queued: the partner is verified and the input channel
  // exists and is open.
  virtual bool InputAccepted() = 0;
};

class PictureSession final {
 public:
  // `decoder` may be null (every frame is then a decoding error). `control`
  // is the link's writer (key-frame and fallback requests); `ending` is the
  // session's ending flag. Both must outlive this object.
  PictureSession(PictureLink& link, ViewerControlWriter& control, PictureWindowHost& windowHost,
                 std::unique_ptr<VideoDecoder> decoder, const std::atomic<bool>& ending, bool viewOnly, bool darkTheme,
                 bool actualSize);
  ~PictureSession();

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
  PictureLink& link_;
  ViewerControlWriter& control_;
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
