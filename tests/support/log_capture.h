#pragma once
// Reads the log lines of the code a test drives: for as long as it lives,
// every Log() line is kept here instead of going to standard output. Use it
// where a log line is itself the behaviour under test, or to keep a fault's
// expected complaints off the test's output.
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace morvanta::testing {

class LogCapture {
 public:
  LogCapture()
      : scope_([this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.emplace_back(line);
        }) {}

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The lines as standard output would have shown them, each ended by "\n".
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const auto& line : lines_) text.append(line).push_back('\n');
    return text;
  }
  // How many lines contain `part`.
  size_t Count(std::string_view part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    }));
  }
  bool Contains(std::string_view part) const { return Count(part) > 0; }
  // The lines so far, forgotten here.
  std::string Take() {
    std::string text = Text();
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  ScopedLogSink scope_;  // last: in place only while the members above exist
};

// The log lines `run` writes, as standard output would have shown them.
template <class Fn>
std::string CapturedLog(Fn&& run) {
  LogCapture capture;
  run();
  return capture.Text();
}

}  // namespace morvanta::testing
