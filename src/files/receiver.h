#pragma once
// The receiving half of the transfer engine: "mkdir", "file", data and "end"
// from the partner. One receive at a time; data goes into a partial file named
// after the announced hash next to the final name, so an interrupted transfer
// continues where it stopped; at the end the SHA-256 is checked and the file
// gets its final (collision-free) name. Nothing is written outside the
// destination folder: relative paths are made safe and no link below the
// destination is followed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json.h"

namespace morvanta {

// Free space a receive must leave on top of the file.
inline constexpr uint64_t kReceiveSpareBytes = 64ull * 1024 * 1024;

struct ReceiverPorts {
  // Sends a message to the partner (SendFilesMessage).
  std::function<bool(const Json& message)> send;
  // The folder received files go to for a sender's `dest`.
  std::function<std::filesystem::path(const std::string& dest)> resolveDestination;
  // Viewer: whether a first path component was asked for with "get"; null
  // accepts everything (the app).
  std::function<bool(const std::string& firstComponent)> requested;
  // Free bytes for this user where `path` lies; std::nullopt when unknown.
  std::function<std::optional<uint64_t>(const std::filesystem::path& path)> freeSpace;
  std::function<void(const std::string& text, int percent)> setStatus;
  // A file arrived verified under `target` (the app's notice; the viewer's
  // local pane refresh). Called on the finishing thread.
  std::function<void(const std::filesystem::path& target)> received;
  // Any file ended, verified or not (the files window's refresh).
  std::function<void()> finished;
};

class Receiver {
 public:
  explicit Receiver(ReceiverPorts ports);
  // Waits (bounded) for finishing threads still running.
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  void OnMkdir(const Json& message);
  void OnFile(const Json& message);
  // A binary message (the caller checked the channel is verified).
  void OnData(std::string_view message);
  void OnEnd(const Json& message);

  // The end of the session: the open partial file is closed, the current
  // receive dropped, every partial file of the session deleted.
  void DropSession();

  // Waits up to `timeout` for the hash-and-rename threads (tests, shutdown).
  bool WaitIdle(std::chrono::milliseconds timeout);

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
  };

  void RefuseLocked(uint32_t tid, const std::string& rel, const std::string& reason);
  void Finish(State done);

  ReceiverPorts ports_;
  mutable std::mutex mutex_;
  State state_;
  FilePtr file_;
  std::set<std::filesystem::path> partialFiles_;

  std::mutex finishersMutex_;
  std::condition_variable finishersDone_;
  int finishers_ = 0;
};

// True when no piece of `rel` below `base` is a symbolic link (pieces that
// do not exist yet are fine).
bool NoLinkBelow(const std::filesystem::path& base, const std::string& rel);

}  // namespace morvanta
