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

// Asked under the lock that guards the channel, right before a message goes
// out: false drops the message (its session has ended). Empty: always sent.
using StillCurrent = std::function<bool()>;

struct SenderPorts {
  bool host = false;  // the app's transfer ids carry kHostTidBit
  // WaitFilesReady: the channel is open and verified (waits at most `seconds`,
  // and ends early once `cancelled` holds).
  std::function<bool(std::chrono::seconds seconds, const std::function<bool()>& cancelled)> waitReady;
  // SendFilesMessage, sent only while `current` holds (see StillCurrent).
  std::function<bool(const Json& message, const StillCurrent& current)> send;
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

// Every job belongs to the files session it was queued in. EndSession starts
// the next one: the queue is emptied and whatever the worker is doing for the
// old session (hashing, waiting for the channel or a reply, sending) stops at
// its next check, so nothing of one partner's files is announced to the next.
class Sender {
 public:
  explicit Sender(SenderPorts ports, SenderTimings timings = {});
  // Stops and joins the worker.
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Queues a job (a job without paths is dropped) and starts the worker when
  // none runs. The job belongs to the current session, or to `session` (read
  // with Session() when its request arrived): a job of an ended session is
  // dropped.
  void Enqueue(SendJob job);
  void Enqueue(SendJob job, uint32_t session);
  // The receiver's replies, filed by transfer id (the latest one counts).
  void OnReady(uint32_t tid, int64_t offset);
  void OnResult(uint32_t tid, Json result);
  // Wakes every wait (buffer drained, channel closed or verified).
  void Wake();
  // The end of the session: the next session begins, the queue and the reply
  // tables are emptied, and the old session's transfer in progress is dropped.
  void EndSession();
  // The current files session.
  uint32_t Session() const { return session_; }
  // Stops the worker and joins it (the shutdown): every wait and the hashing
  // end at their next check.
  void Stop();

  // One file, all attempts, for the current session (or `session`); true when
  // the receiver verified it.
  bool SendFile(const std::filesystem::path& path, const std::string& rel, const std::string& dest);
  bool SendFile(const std::filesystem::path& path, const std::string& rel, const std::string& dest,
                uint32_t session);

 private:
  struct Queued {
    SendJob job;
    uint32_t session = 0;
  };
  void WorkerLoop();
  void RunJob(const SendJob& job, uint32_t session);
  // The worker is to end: stopped, or the session is ending.
  bool Stopping() const;
  // An attempt of `session` is to end: the above, or the session is over.
  bool Stopping(uint32_t session) const;
  // Stopped, or `session` is over: nothing more goes out for it.
  bool Abandoned(uint32_t session) const { return stop_ || session_ != session; }
  // Waits until `ready()` holds, the channel closed, the attempt is to end or
  // the time is up.
  template <typename Pred>
  void WaitFor(std::unique_lock<std::mutex>& lock, uint32_t session, std::chrono::milliseconds limit, Pred ready);
  // Sleeps `limit`, ending early when the attempt is to end.
  void PauseFor(uint32_t session, std::chrono::milliseconds limit);

  SenderPorts ports_;
  SenderTimings timings_;
  std::atomic<uint32_t> nextTid_{1};

  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<Queued> queue_;
  std::map<uint32_t, int64_t> readyOffsets_;
  std::map<uint32_t, Json> results_;
  // Changed under mutex_ (read anywhere): incremented by EndSession.
  std::atomic<uint32_t> session_{1};
  std::atomic<bool> workerRunning_{false};
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

}  // namespace morvanta
