#pragma once
// The sending half of the transfer engine: one worker thread per process
// walks the chosen files and folders of each queued job, announces every
// file with its size and SHA-256, waits for the receiver's "ready" offset,
// streams the file from there in 64 KiB data messages while the channel's
// send buffer stays at most 4 MiB, and waits for the receiver's "result".
// A lost connection or a failed check starts the next of 4 attempts, which
// resumes from what the receiver already holds.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "peer/rtc.h"

namespace morvanta {

struct SendJob {
  std::vector<std::filesystem::path> paths;
  std::string dest;  // a folder on the receiver, or empty for its default
};

// The send buffer the sender fills up to, and where the channel wakes it.
inline constexpr uint64_t kSendBufferLimit = 4ull * 1024 * 1024;
inline constexpr uint64_t kSendBufferLow = 1ull * 1024 * 1024;
inline constexpr int kSendAttempts = 4;

struct SenderTimings {
  std::chrono::seconds channelWait{60};  // WaitFilesReady per file and per "mkdir"
  std::chrono::milliseconds readyWait{30000};
  std::chrono::milliseconds resultWait{300000};
  std::chrono::milliseconds lostPause{1000};
};

struct SenderPorts {
  bool host = false;  // the app's transfer ids carry kHostTidBit
  // WaitFilesReady: the channel is open and verified (waits at most `seconds`,
  // and ends early once `cancelled` holds).
  std::function<bool(std::chrono::seconds seconds, const std::function<bool()>& cancelled)> waitReady;
  std::function<bool(const Json& message)> send;
  // The current "files" channel (data messages go straight to it).
  std::function<std::shared_ptr<rtc::DataChannel>()> channel;
  std::function<bool()> channelOpen;
  std::function<bool()> sessionEnding;
  std::function<void(const std::string& text, int percent)> setStatus;
};

// The files and folders a chosen path contributes, in walk order.
struct WalkResult {
  std::vector<std::string> folders;  // relative paths of the folders ("name", "name/sub")
  struct File {
    std::filesystem::path local;
    std::string rel;
  };
  std::vector<File> files;
};
// Walks `path` (a file or a folder); links inside folders are not followed.
WalkResult WalkForSending(const std::filesystem::path& path);

class Sender {
 public:
  explicit Sender(SenderPorts ports, SenderTimings timings = {});
  // Stops and joins the worker.
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Queues a job (a job without paths is dropped) and starts the worker when
  // none runs.
  void Enqueue(SendJob job);
  // The receiver's replies, filed by transfer id (the latest one counts).
  void OnReady(uint32_t tid, int64_t offset);
  void OnResult(uint32_t tid, Json result);
  // Wakes every wait (buffer drained, channel closed or verified).
  void Wake();
  // Empties the queue and the reply tables (the end of the session).
  void ClearQueue();
  // Stops the worker and joins it (the shutdown): every wait and the hashing
  // end at their next check.
  void Stop();

  // One file, all attempts; true when the receiver verified it.
  bool SendFile(const std::filesystem::path& path, const std::string& rel, const std::string& dest);

 private:
  void WorkerLoop();
  void RunJob(const SendJob& job);
  bool Stopping() const;
  // Waits until `ready()` holds, the channel closed, the session ends or the
  // time is up.
  template <typename Pred>
  void WaitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit, Pred ready);
  // Sleeps `limit`, ending early when the worker is to end.
  void PauseFor(std::chrono::milliseconds limit);

  SenderPorts ports_;
  SenderTimings timings_;
  std::atomic<uint32_t> nextTid_{1};

  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<SendJob> queue_;
  std::map<uint32_t, int64_t> readyOffsets_;
  std::map<uint32_t, Json> results_;
  std::atomic<bool> workerRunning_{false};
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

}  // namespace morvanta
