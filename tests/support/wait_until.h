#pragma once
// The one way tests wait for something another thread or process does: ask
// `done` until it holds or the deadline passes, never a fixed sleep.
#include <chrono>
#include <thread>
#include <utility>

namespace morvanta::testing {

// True as soon as `done()` is; false when it still is not at `deadline`
// (asked once more then, so a late success counts).
template <class Predicate>
bool WaitUntil(std::chrono::steady_clock::time_point deadline, Predicate&& done,
               std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return static_cast<bool>(done());
}

// The same with a deadline `within` from now.
template <class Rep, class Period, class Predicate>
bool WaitUntil(std::chrono::duration<Rep, Period> within, Predicate&& done,
               std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  return WaitUntil(std::chrono::steady_clock::now() + within, std::forward<Predicate>(done), step);
}

}  // namespace morvanta::testing
