#pragma once
// Measurement only: with MORVANTA_TRACE_FILE set, TraceStage appends one line
// "<wall-clock microseconds> <stage>" to that file, so that a bench can follow
// a key press or a frame along its whole path through both processes. Each
// line is one write to a file opened for appending, so the host app and the
// viewer may share the file. Unset, a call costs one atomic load.
namespace morvanta {

// `stage`: a short fixed name such as "host frame encoded".
void TraceStage(const char* stage);

}  // namespace morvanta
