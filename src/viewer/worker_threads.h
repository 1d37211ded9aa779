#pragma once
// The viewer's two worker threads: the decode thread takes frames and stills
// from the decode queue, the input thread takes encoded events from the input
// queue and sends them. Both run until the session's ending flag is set.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "viewer/decode_queue.h"
#include "viewer/input_queue.h"

namespace morvanta {

// Takes items until `ending` is set and hands each to `process`; the lock of
// the queue is not held while processing.
void RunDecodeLoop(DecodeQueue& queue, const std::atomic<bool>& ending,
                   const std::function<void(VideoUnit&&)>& process);
// Takes events until `ending` is set and hands each to `send` (which drops it
// when the input channel is not open).
void RunInputLoop(InputQueue& queue, const std::atomic<bool>& ending,
                  const std::function<void(const std::string&)>& send);

class ViewerThreads {
 public:
  ViewerThreads(DecodeQueue& decodeQueue, InputQueue& inputQueue, const std::atomic<bool>& ending)
      : decodeQueue_(decodeQueue), inputQueue_(inputQueue), ending_(ending) {}
  ~ViewerThreads();
  ViewerThreads(const ViewerThreads&) = delete;
  ViewerThreads& operator=(const ViewerThreads&) = delete;

  // Starts whichever thread does not exist yet.
  void Start(std::function<void(VideoUnit&&)> process, std::function<void(const std::string&)> send);
  // The shutdown's part, after the ending flag was set: wakes and joins the
  // input thread, then the decode thread, logging each, then the frame total.
  void Stop(int64_t totalFrames);
  // Joins without logging (a second Stop, or destruction). The ending flag
  // must be set: the threads end only then.
  void Join();

 private:
  DecodeQueue& decodeQueue_;
  InputQueue& inputQueue_;
  const std::atomic<bool>& ending_;
  std::thread decodeThread_;
  std::thread inputThread_;
};

}  // namespace morvanta
