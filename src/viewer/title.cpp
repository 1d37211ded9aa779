/*
 * Turns the session's counters into the viewer's title and a log line. TakeTitleSecond drains each
 * counter by swapping in zero, so every call covers only the time since the previous one;
 * FormatViewerTitle combines those values with the session facts, and TitleLogLine adds the mean
 * decode time.
 */
#include "viewer/title.h"

#include <cstdio>

namespace morvanta {

TitleSecond TakeTitleSecond(ViewerCounters& counters) {
  TitleSecond s;
  s.frames = counters.frames.exchange(0);
  const int64_t bytes = counters.bytes.exchange(0);
  const int64_t latencySum = counters.latencySum.exchange(0);
  const int64_t latencyCount = counters.latencyCount.exchange(0);
  // Mean latency by integer division, then divided by 1000: a sum of 90000 over 3 gives 30.
  s.latencyMs = latencyCount > 0 ? latencySum / latencyCount / 1000 : 0;
  // Bytes times 8 over a million: 250000 bytes gives 2.00 Mbps.
  s.mbps = static_cast<double>(bytes) * 8 / 1000000.0;
  s.decodeMicros = counters.decodeMicros.exchange(0);
  return s;
}

std::string FormatViewerTitle(const TitleFacts& facts, const TitleSecond& second) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "Morvanta Remote - %s - %dx%d | %lld fps | %lld ms | %.2f Mbps | %s",
                facts.targetId.c_str(), facts.width, facts.height, static_cast<long long>(second.frames),
                static_cast<long long>(second.latencyMs), second.mbps, facts.pathStatus.c_str());
  std::string title = buffer;
  auto append = [&title](const std::string& part) {
    // Each part is cut to the room left under kTitleMaxChars; once full, later parts are dropped.
    if (title.size() < kTitleMaxChars) title += part.substr(0, kTitleMaxChars - title.size());
  };
  if (facts.viewOnly) append(" | VIEW ONLY");
  if (!facts.safetyCode.empty()) append(" | code " + facts.safetyCode);
  if (!facts.verified) append(" | verifying...");
  if (!facts.hostProblem.empty()) append(" | HOST: " + facts.hostProblem);
  return title;
}

std::string TitleLogLine(const std::string& title, const TitleSecond& second) {
  // No frames means no line, which also avoids dividing by zero.
  if (second.frames <= 0) return {};
  char dec[32];
  // 45000 decode µs over 15 frames gives "3".
  std::snprintf(dec, sizeof dec, "%.6g", static_cast<double>(second.decodeMicros) / 1000.0 / second.frames);
  return "[viewer] " + title + " | dec " + dec + " ms";
}

}  // namespace morvanta
