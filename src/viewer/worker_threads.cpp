/*
 * Runs the viewer's decode and input loops on two threads owned by ViewerThreads; each loop pulls
 * from its queue and ends when Pop returns nothing. Stop and Join wake the queues and join the
 * threads, Stop one thread at a time with logging, and the destructor calls Join so no thread is
 * left joinable.
 */
#include "viewer/worker_threads.h"

#include "core/log.h"

namespace morvanta {

void RunDecodeLoop(DecodeQueue& queue, const std::atomic<bool>& ending,
                   const std::function<void(VideoUnit&&)>& process) {
  while (auto item = queue.Pop(ending)) process(std::move(*item));
}

void RunInputLoop(InputQueue& queue, const std::atomic<bool>& ending,
                  const std::function<void(const std::string&)>& send) {
  while (auto event = queue.Pop(ending)) send(*event);
}

ViewerThreads::~ViewerThreads() { Join(); }

void ViewerThreads::Start(std::function<void(VideoUnit&&)> process, std::function<void(const std::string&)> send) {
  // The joinable checks let Start run again without replacing a live thread; each callback is
  // moved into its thread's lambda.
  if (!decodeThread_.joinable())
    decodeThread_ = std::thread([this, process = std::move(process)] { RunDecodeLoop(decodeQueue_, ending_, process); });
  if (!inputThread_.joinable())
    inputThread_ = std::thread([this, send = std::move(send)] { RunInputLoop(inputQueue_, ending_, send); });
}

void ViewerThreads::Stop(int64_t totalFrames) {
  // The input thread is woken and joined before the decode queue is woken.
  inputQueue_.Wake();
  if (inputThread_.joinable()) inputThread_.join();
  Log("[viewer] input thread joined");
  decodeQueue_.Wake();
  if (decodeThread_.joinable()) decodeThread_.join();
  Log("[viewer] decode thread joined");
  Log("[viewer] total frames " + std::to_string(totalFrames));
}

void ViewerThreads::Join() {
  inputQueue_.Wake();
  decodeQueue_.Wake();
  if (inputThread_.joinable()) inputThread_.join();
  if (decodeThread_.joinable()) decodeThread_.join();
}

}  // namespace morvanta
