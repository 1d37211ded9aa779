/*
 * Sends chosen files and folders to the partner. WalkForSending turns a path into the folders and
 * regular files to send, and a single worker thread, started by Enqueue when none runs, takes
 * queued jobs in order and sends each file through SendFile. The worker and the channel callbacks
 * share mutex_, the job queue and two reply tables keyed by transfer id: OnReady files the
 * receiver's resume offset and OnResult its verdict, and both notify wakeup_ so the worker's waits
 * return. Every job carries the session it was queued in; EndSession increments session_ and
 * empties the queue and tables, and each wait and send of the old session ends at its next
 * Stopping or Abandoned check.
 */
#include "files/sender.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/log.h"
#include "files/file_hash.h"
#include "files/paths.h"
#include "files/protocol.h"
#include "platform/file_system.h"

namespace morvanta {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressEvery = std::chrono::milliseconds(250);
constexpr auto kBufferWaitStep = std::chrono::milliseconds(20);

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// A size of 0 is taken as 1 so an empty file does not divide by zero; 512 KiB done of 2 MiB gives
// 25.
int Percent(uint64_t done, uint64_t size) { return static_cast<int>(done * 100 / (size == 0 ? 1 : size)); }

double SecondsSince(Clock::time_point start) {
  // The 1 ms floor keeps a rate divided by this value finite right after the start.
  return std::max(0.001, std::chrono::duration<double>(Clock::now() - start).count());
}

// A folder's rel is recorded before its contents, so each folder precedes its subfolders in
// `folders`; entries are sorted by name so the walk order does not depend on the directory
// listing.
void WalkFolder(const fs::path& folder, const std::string& rel, WalkResult& out) {
  out.folders.push_back(rel);
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // An error ends the listing quietly, and the entries gathered so far are still walked.
  for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    std::error_code statEc;
    const auto status = entry.symlink_status(statEc);
    // symlink_status does not follow the link, so a link to a folder is neither walked nor sent;
    // entries that are neither folders nor regular files are skipped as well.
    if (statEc || fs::is_symlink(status)) continue;  // links are not followed
    // With rel "photos" and an entry "a.jpg" this gives "photos/a.jpg".
    const std::string childRel = rel + "/" + entry.path().filename().string();
    if (fs::is_directory(status)) {
      WalkFolder(entry.path(), childRel, out);
    } else if (fs::is_regular_file(status)) {
      out.files.push_back({entry.path(), childRel});
    }
  }
}

}  // namespace

WalkResult WalkForSending(const fs::path& path) {
  WalkResult out;
  const std::string trimmed = TrimTrailingSeparators(path.string());
  const std::string name = LastComponent(trimmed);
  std::error_code ec;
  // fs::status follows links, so a chosen path that is itself a link is sent as what it points to;
  // a missing or unreadable path yields an empty result.
  const auto status = fs::status(trimmed, ec);
  if (ec || !fs::exists(status)) return out;
  if (fs::is_directory(status)) {
    WalkFolder(fs::path(trimmed), name, out);
  } else if (fs::is_regular_file(status)) {
    out.files.push_back({fs::path(trimmed), name});
  }
  return out;
}

Sender::Sender(SenderPorts ports, SenderTimings timings) : ports_(std::move(ports)), timings_(timings) {}

Sender::~Sender() { Stop(); }

// sessionEnding does not notify wakeup_, so the worker sees it through the timed waits below.
bool Sender::Stopping() const { return stop_ || (ports_.sessionEnding && ports_.sessionEnding()); }

bool Sender::Stopping(uint32_t session) const { return Stopping() || session_ != session; }

void Sender::Enqueue(SendJob job) { Enqueue(std::move(job), session_); }

void Sender::Enqueue(SendJob job, uint32_t session) {
  if (job.paths.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A request of a session that has ended (EndSession changes the session
    // under this mutex, so the job is either refused here or emptied there).
    if (session != session_) return;
    queue_.push_back(Queued{std::move(job), session});
    // exchange returns the old flag, so only the caller that finds it false starts a worker.
    if (!workerRunning_.exchange(true)) {
      // The previous worker has ended (it clears the flag as its last step).
      if (worker_.joinable()) worker_.join();
      worker_ = std::thread([this] { WorkerLoop(); });
    }
  }
  wakeup_.notify_all();
}

void Sender::OnReady(uint32_t tid, int64_t offset) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A later "ready" for the same tid overwrites the earlier one.
    readyOffsets_[tid] = offset;
  }
  wakeup_.notify_all();
}

void Sender::OnResult(uint32_t tid, Json result) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    results_[tid] = std::move(result);
  }
  wakeup_.notify_all();
}

void Sender::Wake() {
  // Taking the mutex orders the wake after a waiter's check of its condition.
  { std::lock_guard<std::mutex> lock(mutex_); }
  wakeup_.notify_all();
}

void Sender::EndSession() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Jobs still carrying the old number are refused by Enqueue and stop in the worker at their
    // next check.
    ++session_;
    queue_.clear();
    readyOffsets_.clear();
    results_.clear();
  }
  wakeup_.notify_all();
}

void Sender::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wakeup_.notify_all();
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The worker is moved out under the lock and joined outside it, because the worker's last step
    // takes mutex_.
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

void Sender::WorkerLoop() {
  while (!Stopping()) {
    Queued next;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The 200 ms limit lets the loop notice a Stopping() change that came without a notify.
      wakeup_.wait_for(lock, std::chrono::milliseconds(200), [this] { return !queue_.empty() || Stopping(); });
      if (queue_.empty() || Stopping()) continue;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // The job runs without the lock, so replies and new jobs can be filed meanwhile.
    RunJob(next.job, next.session);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared under the mutex so an Enqueue that finds it false joins this thread before starting
  // the next.
  workerRunning_ = false;
}

void Sender::RunJob(const SendJob& job, uint32_t session) {
  const StillCurrent current = [this, session] { return !Abandoned(session); };
  const auto cancelled = [this, session] { return Stopping(session); };
  for (const auto& path : job.paths) {
    if (Stopping(session)) return;
    WalkResult walk = WalkForSending(path);
    // One "mkdir" carries all folders of the chosen path before its files; when the channel is not
    // ready in time it is skipped and the files are still attempted.
    if (!walk.folders.empty() && ports_.waitReady(timings_.channelWait, cancelled) && !Stopping(session))
      ports_.send(MakeMkdir(walk.folders, job.dest), current);
    for (const auto& file : walk.files) {
      if (Stopping(session)) return;
      SendFile(file.local, file.rel, job.dest, session);
    }
  }
}

template <typename Pred>
void Sender::WaitFor(std::unique_lock<std::mutex>& lock, uint32_t session, std::chrono::milliseconds limit,
                     Pred ready) {
  const auto deadline = Clock::now() + limit;
  // Each wait lasts at most 100 ms, so a closed channel or an ending session is noticed even
  // without a notify.
  while (!ready() && !Stopping(session) && ports_.channelOpen() && Clock::now() < deadline) {
    wakeup_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
  }
}

void Sender::PauseFor(uint32_t session, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!Stopping(session) && Clock::now() < deadline)
    wakeup_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
}

bool Sender::SendFile(const fs::path& path, const std::string& rel, const std::string& dest) {
  return SendFile(path, rel, dest, session_);
}

bool Sender::SendFile(const fs::path& path, const std::string& rel, const std::string& dest, uint32_t session) {
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  // An unreadable size fails without a status message.
  if (ec) return false;
  const std::string name = path.filename().string();
  // What goes out for this file belongs to `session`: once that has ended
  // (or the worker stops) every wait ends and nothing more is sent.
  const StillCurrent current = [this, session] { return !Abandoned(session); };
  const auto cancelled = [this, session] { return Stopping(session); };
  const auto failed = [&] {
    // A later session's window does not show this file.
    if (!Abandoned(session)) ports_.setStatus("Failed: " + name, -1);
    return false;
  };
  // The hash is computed once, before the first attempt, and stops early when the attempt is
  // cancelled.
  const std::optional<std::string> hashed = FileSha256(path, cancelled);
  if (!hashed) return failed();
  const std::string& sha = *hashed;
  std::string buffer(kFilesChunk, '\0');

  for (int attempt = 0; attempt < kSendAttempts && !Stopping(session); ++attempt) {
    if (!ports_.waitReady(timings_.channelWait, cancelled) || Stopping(session)) break;
    // Each attempt takes a fresh tid, so a late reply to an earlier attempt is never taken for
    // this one.
    uint32_t tid = nextTid_.fetch_add(1);
    if (ports_.host) tid |= kHostTidBit;
    // A message that was not sent uses up this attempt.
    if (!ports_.send(MakeFileHeader(tid, rel, size, sha, dest), current)) continue;

    int64_t offset = -1;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      WaitFor(lock, session, timings_.readyWait, [&] { return readyOffsets_.count(tid) > 0; });
      if (auto it = readyOffsets_.find(tid); it != readyOffsets_.end()) {
        offset = it->second;
        readyOffsets_.erase(it);
      }
    }
    if (Stopping(session)) break;
    if (offset == kRefused) {
      Log("[files] receiver refused " + rel);
      return false;
    }
    // No "ready" within readyWait leaves offset at -1 and starts the next attempt.
    if (offset < 0) continue;
    // An offset beyond the file's size cannot be resumed from, so the whole file is sent.
    if (static_cast<uint64_t>(offset) > size) offset = 0;
    if (offset > 0)
      Log("[files] resuming " + rel + " at " + std::to_string(offset) + " / " + std::to_string(size));

    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return false;
    if (!SeekFile(file.get(), static_cast<uint64_t>(offset))) return false;
    uint64_t sent = static_cast<uint64_t>(offset);
    // Data messages go straight to the channel without the `current` check, which is why the
    // session is tested again after taking it.
    auto channel = ports_.channel();
    // Taken while the session was still current, the channel is one of this
    // session's (a later session's channel exists only after EndSession).
    if (Stopping(session)) break;
    const auto start = Clock::now();
    auto lastReport = start;
    // No channel counts as a lost connection.
    bool lost = !channel;

    while (!lost && sent < size) {
      // With 65536-byte chunks and a 150000-byte file, the third read wants 150000 - 131072 =
      // 18928 bytes.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kFilesChunk, size - sent));
      const size_t got = std::fread(buffer.data(), 1, want, file.get());
      if (got == 0) break;
      const std::string message = EncodeData(tid, std::string_view(buffer.data(), got));
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Back pressure: the loop waits in 20 ms steps while more than kSendBufferLimit bytes are
        // queued in the channel.
        while (channel->isOpen() && channel->bufferedAmount() > kSendBufferLimit && !Stopping(session))
          wakeup_.wait_for(lock, kBufferWaitStep);
      }
      if (Stopping(session)) break;
      if (!channel->isOpen() || !channel->send(message, /*binary=*/true)) {
        lost = true;
        break;
      }
      sent += got;
      const auto now = Clock::now();
      if (now - lastReport > kProgressEvery) {
        lastReport = now;
        // Only bytes of this attempt count, so a resumed file does not report the resumed part as
        // speed.
        const double rate = static_cast<double>(sent - static_cast<uint64_t>(offset)) / SecondsSince(start);
        ports_.setStatus("Sending " + name + ": " + FormatSize(sent) + " / " + FormatSize(size) + " (" +
                             FormatSize(static_cast<uint64_t>(rate)) + "/s)",
                         Percent(sent, size));
      }
    }
    file.reset();
    if (Stopping(session)) break;
    if (lost) {
      Log("[files] connection lost during " + rel + ", will resume");
      // After the pause the next attempt announces the file again and resumes from the receiver's
      // reported offset.
      PauseFor(session, timings_.lostPause);
      continue;
    }
    if (!ports_.send(MakeEnd(tid), current)) continue;

    Json result;
    bool haveResult = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // resultWait is long because the receiver hashes the whole file before it replies.
      WaitFor(lock, session, timings_.resultWait, [&] { return results_.count(tid) > 0; });
      if (auto it = results_.find(tid); it != results_.end()) {
        result = std::move(it->second);
        results_.erase(it);
        haveResult = true;
      }
    }
    // No verdict in time starts the next attempt.
    if (!haveResult) continue;
    if (GetBool(result, "ok", false)) {
      // Until the receiver confirmed the file: a small one fits in the
      // channel's buffer, and the last chunk handed over says nothing of
      // when it arrived.
      const double seconds = std::max(SecondsSince(start), 1e-3);
      const double rate = static_cast<double>(size - static_cast<uint64_t>(offset)) / seconds;
      char secondsText[32];
      std::snprintf(secondsText, sizeof secondsText, "%.2f", seconds);
      Log("[files] sent " + rel + " " + std::to_string(size) + " bytes in " + secondsText + " s (" +
          FormatSize(static_cast<uint64_t>(rate)) + "/s), sha256 verified, saved as '" + GetString(result, "name") +
          "'");
      ports_.setStatus("Sent " + name + " (" + FormatSize(size) + ", verified)", 100);
      return true;
    }
    // A failed check on the receiver counts as one attempt and the loop retries.
    Log("[files] receiver reported " + GetString(result, "err", "error") + " for " + rel + ", retrying");
  }
  // Reached when all kSendAttempts are used or the attempt is stopped; failed() shows a status
  // only while the session is still current.
  return failed();
}

}  // namespace morvanta
