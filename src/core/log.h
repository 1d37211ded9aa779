#pragma once
// Logging: one line per call on standard output, each with its area prefix
// such as "[app]". Lines from different threads never interleave.
#include <string_view>

namespace morvanta {

// Writes `line` followed by a line break. The caller includes the area prefix.
void Log(std::string_view line);

// Writes "[area] text".
void Log(std::string_view area, std::string_view text);

// Makes standard output unit-buffered (every line reaches the console at once).
void MakeStdoutUnbuffered();

}  // namespace morvanta
