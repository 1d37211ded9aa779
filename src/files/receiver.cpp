#include "files/receiver.h"

#include <thread>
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

int Percent(uint64_t done, uint64_t size) {
  return static_cast<int>(done * 100 / (size == 0 ? 1 : size));
}

// Moves `from` to a free name near `wanted` without replacing anything.
std::optional<fs::path> MoveToFreeName(const fs::path& from, const fs::path& wanted) {
  for (int tries = 0; tries < 5; ++tries) {
    const fs::path target = UniquePath(wanted);
    switch (MoveNoReplace(from, target)) {
      case MoveResult::Moved: return target;
      case MoveResult::TargetExists: continue;  // taken since UniquePath looked: try the next name
      case MoveResult::Failed: return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

bool NoLinkBelow(const fs::path& base, const std::string& rel) {
  fs::path current = base;
  for (const auto& piece : fs::path(rel)) {
    current /= piece;
    std::error_code ec;
    const auto status = fs::symlink_status(current, ec);
    if (ec || !fs::exists(status)) return true;
    if (fs::is_symlink(status)) return false;
  }
  return true;
}

Receiver::Receiver(ReceiverPorts ports) : ports_(std::move(ports)) {}

Receiver::~Receiver() { Stop(); }

uint32_t Receiver::CurrentTid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.tid;
}

void Receiver::OnMkdir(const Json& message) {
  const fs::path dest = ports_.resolveDestination(GetString(message, "dest"));
  for (const auto& rel : ReadMkdirRels(message)) {
    if (ports_.requested && !ports_.requested(FirstComponent(rel))) continue;
    const std::string safe = SafeRelativePath(rel);
    if (!NoLinkBelow(dest, safe)) {
      Log("[files] refused folder " + rel + ": link in the path");
      continue;
    }
    std::error_code ec;
    fs::create_directories(dest / safe, ec);
  }
}

void Receiver::RefuseLocked(uint32_t tid, const std::string& rel, const std::string& reason) {
  Log("[files] refused " + rel + ": " + reason);
  ports_.send(MakeReady(tid, kRefused), nullptr);
  state_.tid = 0;
}

void Receiver::OnFile(const Json& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  file_.reset();
  state_ = State{};

  const FileHeader h = ReadFileHeader(message);
  state_.rel = h.rel;
  state_.size = h.size;
  state_.sha = h.sha;
  const fs::path dest = ports_.resolveDestination(h.dest);

  if (!IsSha256Hex(h.sha)) return RefuseLocked(h.tid, h.rel, "bad hash");
  if (ports_.requested && !ports_.requested(FirstComponent(h.rel))) return RefuseLocked(h.tid, h.rel, "not requested");

  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ports_.freeSpace) {
    if (auto free = ports_.freeSpace(dest); free && *free < h.size + kReceiveSpareBytes)
      return RefuseLocked(h.tid, h.rel, "not enough disk space");
  }

  const std::string safe = SafeRelativePath(h.rel);
  // A link below the destination (an existing one: the protocol makes none)
  // would lead the file elsewhere.
  if (!NoLinkBelow(dest, safe)) return RefuseLocked(h.tid, h.rel, "link in the path");
  state_.finalPath = dest / safe;
  std::string partialName = state_.finalPath.string();
  partialName.append(".").append(h.sha, 0, 12).append(".kvxpart");
  state_.partialPath = fs::path(partialName);
  fs::create_directories(state_.finalPath.parent_path(), ec);

  uint64_t existing = 0;
  {
    std::error_code sizeEc;
    const auto status = fs::symlink_status(state_.partialPath, sizeEc);
    if (!sizeEc && fs::is_regular_file(status)) {
      const auto s = fs::file_size(state_.partialPath, sizeEc);
      if (!sizeEc) existing = s;
    }
  }
  if (existing > h.size) existing = 0;

  // Never through a link at the partial file's name.
  file_.reset(OpenFileNoFollow(state_.partialPath, existing));
  if (!file_) {
    Log("[files] cannot open " + state_.partialPath.string());
    ports_.send(MakeReady(h.tid, kRefused), nullptr);
    state_.tid = 0;
    return;
  }
  partialFiles_.insert(state_.partialPath);
  state_.tid = h.tid;
  state_.received = existing;
  state_.startTime = state_.lastProgress = Clock::now();
  Log("[files] receiving " + h.rel + " (" + std::to_string(h.size) + " bytes" +
      (existing > 0 ? ", resuming at " + FormatSize(existing) : std::string()) + ")");
  ports_.send(MakeReady(h.tid, static_cast<int64_t>(existing)), nullptr);
}

void Receiver::OnData(std::string_view message) {
  auto data = DecodeData(message);
  if (!data) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_.tid == 0 || data->tid != state_.tid || !file_) return;
  const uint64_t length = data->payload.size();
  if (state_.received + length > state_.size) {
    Log("[files] " + state_.rel + ": more data than announced, aborted");
    file_.reset();
    std::error_code ec;
    fs::remove(state_.partialPath, ec);
    partialFiles_.erase(state_.partialPath);
    ports_.send(MakeSizeExceeded(state_.tid), nullptr);
    state_.tid = 0;
    return;
  }
  if (length > 0 && std::fwrite(data->payload.data(), 1, length, file_.get()) != length) {
    // A failed write (disk full) would leave a hole; the hash check at the
    // end fails and the partial file is deleted.
    Log("[files] write failed for " + state_.rel);
  }
  state_.received += length;
  const auto now = Clock::now();
  if (now - state_.lastProgress > kProgressEvery) {
    state_.lastProgress = now;
    ports_.setStatus("Receiving " + state_.rel + ": " + FormatSize(state_.received) + " / " + FormatSize(state_.size),
                     Percent(state_.received, state_.size));
  }
}

void Receiver::OnEnd(const Json& message) {
  State done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_ || state_.tid == 0 || GetU32(message, "tid") != state_.tid) return;
    done = state_;
    done.session = session_;
    const bool flushed = std::fflush(file_.get()) == 0;
    file_.reset();
    state_.tid = 0;
    // A partial file we could not write completely cannot verify.
    if (!flushed) done.received = done.size + 1;
  }
  std::lock_guard<std::mutex> lock(finishersMutex_);
  if (stop_) return;  // shutting down: the partial file stays as it is
  // Finished threads are joined here (they no longer need this mutex).
  for (auto it = finishers_.begin(); it != finishers_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();
    it = finishers_.erase(it);
  }
  // The thread marks its own entry: it can, once this lock is released.
  auto entry = finishers_.emplace(finishers_.end());
  entry->thread = std::thread([this, entry, done = std::move(done)]() mutable {
    Finish(std::move(done));
    std::lock_guard<std::mutex> lock(finishersMutex_);
    entry->done = true;
    finishersDone_.notify_all();
  });
}

void Receiver::Finish(State done) {
  const uint32_t session = done.session;
  bool ok = false;
  if (done.received == done.size) {
    const auto hash = FileSha256(done.partialPath, [this, session] { return Abandoned(session); });
    if (!hash) return;  // stopping, or the session ended (which deleted its partial files)
    ok = *hash == done.sha;
  }
  fs::path target = done.finalPath;
  {
    // DropSession changes the session under this mutex: either the file is
    // settled here first (and DropSession no longer sees it), or the session
    // has ended and the file is left to DropSession, which deleted it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (Abandoned(session)) return;
    if (ok) {
      if (auto moved = MoveToFreeName(done.partialPath, done.finalPath)) {
        target = *moved;
      } else {
        ok = false;
      }
    }
    std::error_code ec;
    if (!ok) fs::remove(done.partialPath, ec);
    partialFiles_.erase(done.partialPath);
  }
  const std::string name = target.filename().string();
  if (ok) {
    Log("[files] received " + done.rel + " -> " + target.string() + " (sha256 ok)");
  } else {
    Log("[files] FAILED " + done.rel + " -> " + target.string() + " (hash/size mismatch)");
  }
  // Only to the partner of the file's own session.
  ports_.send(MakeResult(done.tid, ok, name, ok ? "" : "sha256 mismatch"),
              [this, session] { return !Abandoned(session); });
  if (ok) {
    ports_.setStatus("Received " + name + " (" + FormatSize(done.size) + ", verified)", 100);
    if (ports_.received) ports_.received(target);
  } else {
    ports_.setStatus("Receive failed: " + done.rel, -1);
  }
  if (ports_.finished) ports_.finished();
}

bool Receiver::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(finishersMutex_);
  return finishersDone_.wait_for(lock, timeout, [this] {
    for (const auto& f : finishers_)
      if (!f.done) return false;
    return true;
  });
}

void Receiver::Stop() {
  std::list<Finisher> finishers;
  {
    std::lock_guard<std::mutex> lock(finishersMutex_);
    stop_ = true;
    finishers.splice(finishers.end(), finishers_);
  }
  // A finisher marks its entry under finishersMutex_; the entries stay alive
  // in `finishers` until every thread is joined.
  for (auto& f : finishers) f.thread.join();
}

void Receiver::DropSession() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++session_;
  file_.reset();
  state_ = State{};
  for (const auto& path : partialFiles_) {
    std::error_code ec;
    fs::remove(path, ec);
  }
  partialFiles_.clear();
}

}  // namespace morvanta
