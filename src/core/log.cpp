/*
 * Serializes every log line through one mutex, so lines from different threads never interleave.
 * Each line goes to the installed sink or, with none set, to stdout. The two-argument Log builds
 * "[area] text" and passes it to the one-argument form. ScopedLogSink swaps the current sink in
 * and out under the same lock.
 */
#include "core/log.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace morvanta {
namespace {
std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}
// Guarded by LogMutex().
LogSink& CurrentSink() {
  static LogSink sink;
  return sink;
}
}  // namespace

void Log(std::string_view line) {
  std::lock_guard<std::mutex> lock(LogMutex());
  if (const LogSink& sink = CurrentSink()) {
    sink(line);
    return;
  }
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  // The line and its break go out in a single fwrite, and the flush makes the line appear before
  // Log returns.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void Log(std::string_view area, std::string_view text) {
  std::string line;
  line.reserve(area.size() + text.size() + 3);
  line.push_back('[');
  line.append(area);
  line.append("] ");
  line.append(text);
  Log(std::string_view(line));
}

void MakeStdoutUnbuffered() { std::setvbuf(stdout, nullptr, _IONBF, 0); }

ScopedLogSink::ScopedLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(LogMutex());
  previous_ = std::exchange(CurrentSink(), std::move(sink));
}

ScopedLogSink::~ScopedLogSink() {
  std::lock_guard<std::mutex> lock(LogMutex());
  CurrentSink() = std::move(previous_);
}

}  // namespace morvanta
