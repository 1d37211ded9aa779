#pragma once
// When the stream loop sends a frame: the 60-per-second tick and its resync
// after a stall, the idle refresh 400 ms after the last change (skipped when
// the picture hashes as it did at the last refresh), the once-a-second repeat
// of an unchanged picture and the key frame at least every 10 seconds.
//
// The loop tells the pacer what happened (an image captured, a frame sent, an
// IDR forced) and asks it what to do; the pacer reads only its clock.
#include <cstdint>
#include <optional>

#include "host/stream_clock.h"

namespace morvanta {

inline constexpr int32_t kStreamFps = 60;
inline constexpr int64_t kFrameIntervalUs = 1000000 / kStreamFps;  // 16 666

struct PacerTimes {
  int64_t frameIntervalUs = kFrameIntervalUs;
  int64_t resyncAfterUs = 200000;   // a tick this late starts the schedule afresh
  int64_t idleAfterUs = 400000;     // no change for this long: idle refresh
  int64_t idleHashAgeUs = 2000000;  // an idle hash younger than this is not taken again
  int64_t repeatAfterUs = 1000000;  // an unchanged picture is sent again after this
  int64_t idrEveryUs = 10000000;    // a key frame at least this often
};

enum class IdleOutcome {
  Refresh,      // send the idle refresh (IDR, then the still)
  SameContent,  // the picture is the one the last refresh showed: nothing to do
};

class StreamPacer {
 public:
  explicit StreamPacer(StreamClock& clock, PacerTimes times = {}) : clock_(clock), t_(times) {}

  // The run's start: the first tick is now, no frame sent, no IDR yet.
  void Start();
  int64_t NextTickUs() const { return nextTick_; }
  // The tick's sleep is over: the next one is an interval later, or now when
  // the loop fell more than the resync limit behind.
  void TickTaken();
  // A change seen between ticks is taken at once: the schedule restarts from
  // now, so the next frame still comes a full interval later.
  void TickTakenEarly();
  // No frame within the last interval: a change that arrives now may be
  // captured and sent at once instead of at the next tick.
  bool SendsChangeAtOnce() const;

  // A new image was captured; changes only inside this program's own windows
  // neither delay nor trigger the idle refresh.
  void ImageCaptured(bool ownWindowsOnly);
  bool Captured() const { return captured_; }

  // Ten seconds since the last IDR.
  bool KeyFrameDue() const;
  // The idle check runs this tick (then the loop hashes the picture).
  bool IdleCheckDue(bool newImageWaiting) const;
  // The idle check's hash (nullopt when the picture could not be read: the
  // refresh goes ahead).
  IdleOutcome IdleChecked(std::optional<uint64_t> hash);
  // A frame goes out this tick.
  bool FrameDue(bool newImageWaiting, bool keyRequested, bool idleRefresh) const;

  void IdrForced();
  void FrameSent(bool idleRefresh);
  // The encoder gave nothing for an idle refresh: it is tried again.
  void RefreshNotSent() { hashExists_ = false; }

 private:
  int64_t Now() const { return clock_.NowUs(); }

  StreamClock& clock_;
  const PacerTimes t_;
  int64_t nextTick_ = 0;
  int64_t lastChange_ = 0;
  int64_t lastSent_ = 0;
  int64_t lastIdr_ = 0;
  int64_t lastHashTime_ = 0;
  uint64_t lastHash_ = 0;
  bool hashExists_ = false;
  bool captured_ = false;
  bool idleDone_ = false;
};

}  // namespace morvanta
