#pragma once
// The receiving half of the transfer engine: "mkdir", "file", data and "end"
// from the partner. One receive at a time; data goes into a partial file named
// after the announced hash next to the final name, so an interrupted transfer
// continues where it stopped; at the end the SHA-256 is checked and the file
// gets its final (collision-free) name. Nothing is written outside the
// destination folder: relative paths are made safe and no link below the
// destination is followed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "core/json.h"

namespace morvanta {

// Free space a receive must leave on top of the file.
inline constexpr uint64_t kReceiveSpareBytes = 64ull * 1024 * 1024;

struct ReceiverPorts {
  // Sends a message to the partner (SendFilesMessage). When `current` is not
  // empty it is asked under the lock that guards the channel right before
  // sending, and false drops the message (its session has ended).
  std::function<bool(const Json& message, const std::function<bool()>& current)> send;
  // The folder received files go to for a sender's `dest`.
  std::function<std::filesystem::path(const std::string& dest)> resolveDestination;
  // Viewer: whether a first path component was asked for with "get"; null
  // accepts everything (the app).
  std::function<bool(const std::string& firstComponent)> requested;
  // Free bytes for this user where `path` lies; std::nullopt when unknown.
  std::function<std::optional<uint64_t>(const std::filesystem::path& path)> freeSpace;
  std::function<void(const std::string& text, int percent)> setStatus;
  // A file arrived verified under `target` (the app's notice; the viewer's
  // local pane refresh). Called on the finishing thread, which the receiver
  // joins before it goes.
  std::function<void(const std::filesystem::path& target)> received;
  // Any file ended, verified or not (the files window's refresh).
  std::function<void()> finished;
};

// The hash check and rename at the end of each file run on a finishing
// thread of their own (the channel keeps being served meanwhile). The
// receiver owns these threads: a finisher checks between hash blocks whether
// the receiver stops or its session has ended, and the receiver joins them
// all before it goes, so none outlives it.
class Receiver {
 public:
  explicit Receiver(ReceiverPorts ports);
  // Stop(): the finishing threads end and are joined.
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  void OnMkdir(const Json& message);
  void OnFile(const Json& message);
  // A binary message (the caller checked the channel is verified).
  void OnData(std::string_view message);
  void OnEnd(const Json& message);

  // The end of the session: the open partial file is closed, the current
  // receive dropped, every partial file of the session deleted. A file of
  // the session still being checked is abandoned: it is not renamed and its
  // result is not sent (not to a later session's partner either).
  void DropSession();

  // Waits up to `timeout` for the hash-and-rename threads (tests).
  bool WaitIdle(std::chrono::milliseconds timeout);
  // The shutdown: finishing threads stop at their next hash block and are
  // joined; no later "end" starts one.
  void Stop();

  // The transfer id being received (0 = none).
  uint32_t CurrentTid() const;

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const {
      if (f) std::fclose(f);
    }
  };
  using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

  struct State {
    uint32_t tid = 0;
    std::filesystem::path finalPath;
    std::filesystem::path partialPath;
    uint64_t size = 0;
    uint64_t received = 0;
    std::string sha;
    std::string rel;
    std::chrono::steady_clock::time_point startTime;
    std::chrono::steady_clock::time_point lastProgress;
    uint32_t session = 0;  // the session the receive belongs to
  };
  struct Finisher {
    std::thread thread;
    bool done = false;
  };

  void RefuseLocked(uint32_t tid, const std::string& rel, const std::string& reason);
  void Finish(State done);
  // The receiver stops, or `session` has ended.
  bool Abandoned(uint32_t session) const { return stop_ || session_ != session; }

  ReceiverPorts ports_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  // Changed under mutex_ (read anywhere): incremented by DropSession.
  std::atomic<uint32_t> session_{1};
  State state_;
  FilePtr file_;
  std::set<std::filesystem::path> partialFiles_;

  std::mutex finishersMutex_;
  std::condition_variable finishersDone_;
  std::list<Finisher> finishers_;
};

// True when no piece of `rel` below `base` is a symbolic link (pieces that
// do not exist yet are fine).
bool NoLinkBelow(const std::filesystem::path& base, const std::string& rel);

}  // namespace morvanta
