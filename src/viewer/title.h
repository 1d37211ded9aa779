#pragma once
// The viewer window's title, rewritten once a second with the session's vital
// signs, and the log line that goes with it.
#include <cstdint>
#include <string>

#include "viewer/picture_state.h"

namespace morvanta {

inline constexpr size_t kTitleMaxChars = 255;

// One second's counters, taken and reset.
struct TitleSecond {
  int64_t frames = 0;
  int64_t latencyMs = 0;  // average; 0 without shown frames
  double mbps = 0;
  int64_t decodeMicros = 0;
};

// Takes and resets the counters (frames, bytes, latency, decode time).
TitleSecond TakeTitleSecond(ViewerCounters& counters);

struct TitleFacts {
  std::string targetId;
  int width = 0;
  int height = 0;
  std::string pathStatus;
  bool viewOnly = false;
  std::string safetyCode;  // empty until known
  bool verified = false;
  std::string hostProblem;
};

// "Morvanta Remote - ID - WxH | N fps | N ms | R Mbps | PATH" followed by the
// flags, each only as far as the title stays within 255 characters.
std::string FormatViewerTitle(const TitleFacts& facts, const TitleSecond& second);

// "[viewer] " + title + " | dec " + average decode ms + " ms"; empty when no
// frame was counted.
std::string TitleLogLine(const std::string& title, const TitleSecond& second);

}  // namespace morvanta
