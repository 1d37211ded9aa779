#pragma once
// Logging: one line per call, each with its area prefix such as "[app]".
// Lines go to the sink, standard output unless one was set; lines from
// different threads never interleave.
#include <functional>
#include <string_view>

namespace morvanta {

// Writes `line` followed by a line break. The caller includes the area prefix.
void Log(std::string_view line);

// Writes "[area] text".
void Log(std::string_view area, std::string_view text);

// Makes standard output unit-buffered (every line reaches the console at once).
void MakeStdoutUnbuffered();

// Where log lines go: called with each line (without its line break), one
// call at a time, under the log's lock, so it must not log itself. An empty
// sink means standard output.
using LogSink = std::function<void(std::string_view line)>;

// Puts `sink` in place for as long as the object lives and then the sink it
// replaced, so a test can read the lines of the code it drives (or keep a
// fault's expected complaints off its output). Scopes nest; end them in the
// reverse order of their start.
class ScopedLogSink {
 public:
  explicit ScopedLogSink(LogSink sink);
  ~ScopedLogSink();
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

 private:
  LogSink previous_;
};

}  // namespace morvanta
