#pragma once
// The stream's bit rate from the video channel's send backlog: a frame is
// dropped (and the rate lowered by a fifth) while the backlog is too large,
// and the rate rises by a tenth at most every 2 s while the backlog is small.
//
// "Too large" and "small" are measured in time as well as in bytes: the
// backlog divided by the rate at which the channel has been draining it, i.e.
// how long a frame queued now waits before it leaves. A byte limit alone
// lets a slow or lossy link (a few hundred kbit/s) build seconds of queue
// before it reacts; the byte limits stay as a ceiling for fast links.
#include <cstdint>

#include "host/stream_clock.h"

namespace morvanta {

inline constexpr int32_t kStartBitrate = 8000000;
inline constexpr int32_t kMaxBitrate = 2 * kStartBitrate;
inline constexpr int32_t kMinBitrate = 500000;

struct GovernorLimits {
  uint64_t congestedBytes = 1500000;  // above: drop the frame, lower the rate
  uint64_t quietBytes = 200000;       // below (and quiet in time): may raise
  int64_t congestedQueueUs = 200000;  // a queue that takes longer to drain is congested
  int64_t quietQueueUs = 50000;       // shorter is quiet
  int64_t raiseEveryUs = 2000000;
  // The drain rate is measured over windows of at least this much time in
  // which the channel had a backlog (so the link, not the encoder, set it).
  int64_t rateWindowUs = 100000;
  int64_t firstWindowUs = 33000;
  int32_t minBitrate = kMinBitrate;
  // A lossless still that would hold the channel longer than this (at a
  // drain rate measured with a backlog) is not sent: the next change would
  // wait behind it.
  int64_t stillBudgetUs = 1000000;
};

enum class GovernorAction {
  Send,         // encode and send this frame
  SkipRefresh,  // an idle refresh waits for a quieter channel
  Drop,         // congested: the frame waits, the rate fell
};

struct GovernorDecision {
  GovernorAction action = GovernorAction::Send;
  bool rateChanged = false;  // the encoder must take Bitrate()
};

class BitrateGovernor {
 public:
  explicit BitrateGovernor(StreamClock& clock, GovernorLimits limits = {}) : clock_(clock), l_(limits) {}

  // The run's start (and an encoder replaced): the rate, its ceiling, and the
  // rise timer restarted.
  void Start(int32_t bitrate, int32_t maxBitrate);
  // Bytes handed to the channel.
  void Sent(uint64_t bytes) { sentTotal_ += bytes; }
  // The channel's backlog now; measures the drain rate. Called once a tick.
  void Observe(uint64_t buffered);
  // What to do with a frame about to be encoded (after Observe).
  GovernorDecision Decide(bool idleRefresh);

  int32_t Bitrate() const { return bitrate_; }
  // How long the present backlog takes to drain; 0 without a backlog or
  // before a drain rate was measured (then the byte limits alone decide).
  int64_t QueueUs() const;
  // Whether a still of this many bytes leaves the channel soon enough.
  bool StillFits(uint64_t bytes) const;
  // Bytes per second the channel drained while it had a backlog; 0 until
  // measured.
  int64_t DrainRate() const { return drainRate_; }
  uint64_t Buffered() const { return buffered_; }

 private:
  StreamClock& clock_;
  const GovernorLimits l_;
  int32_t bitrate_ = kStartBitrate;
  int32_t maxBitrate_ = kMaxBitrate;
  int64_t lastIncrease_ = 0;

  uint64_t sentTotal_ = 0;
  uint64_t buffered_ = 0;
  uint64_t drainedTotal_ = 0;  // sent minus still buffered, at the last Observe
  int64_t lastObserve_ = 0;
  bool observed_ = false;
  int64_t busyUs_ = 0;        // time of the current window with a backlog
  uint64_t busyBytes_ = 0;    // bytes drained in that time
  int64_t drainRate_ = 0;     // bytes per second
  bool linkLimited_ = false;  // drainRate_ comes from a window with a backlog
};

}  // namespace morvanta
