#include "core/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace morvanta {
namespace {

// The file stays open until the process ends: a stage may be traced by any
// thread up to the last moment.
class TraceFile {
 public:
  TraceFile() {
    const char* path = std::getenv("MORVANTA_TRACE_FILE");
    if (path && *path) fd_ = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  ~TraceFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// 0: not looked at yet, 1: tracing, 2: off.
std::atomic<int> g_state{0};

int TraceFd() {
  static TraceFile file;
  return file.Fd();
}

}  // namespace

void TraceStage(const char* stage) {
  int state = g_state.load(std::memory_order_relaxed);
  if (state == 2) return;
  if (state == 0) {
    state = TraceFd() >= 0 ? 1 : 2;
    g_state.store(state, std::memory_order_relaxed);
    if (state == 2) return;
  }
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  char line[128];
  const int n = std::snprintf(line, sizeof line, "%lld %s\n", static_cast<long long>(now), stage);
  if (n > 0) {
    const size_t size = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    // A lost line only thins the measurement.
    [[maybe_unused]] const ssize_t written = ::write(TraceFd(), line, size);
  }
}

}  // namespace morvanta
