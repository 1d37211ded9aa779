#pragma once
// Time for the stream thread and its policies: a steady clock for pacing and
// timers, the wall clock for frame timestamps. Injected so that tests run the
// loop and its policies on a clock that jumps instead of sleeping.
#include <cstdint>

namespace morvanta {

class StreamClock {
 public:
  virtual ~StreamClock() = default;
  virtual int64_t NowUs() = 0;   // steady
  virtual int64_t WallUs() = 0;  // microseconds since 1970
  virtual void SleepUntilUs(int64_t steadyUs) = 0;
  virtual void SleepForUs(int64_t us) = 0;
};
StreamClock& SystemStreamClock();

}  // namespace morvanta
