#include "host/bitrate_governor.h"

#include <algorithm>

namespace morvanta {

void BitrateGovernor::Start(int32_t bitrate, int32_t maxBitrate) {
  bitrate_ = bitrate;
  maxBitrate_ = maxBitrate;
  lastIncrease_ = clock_.NowUs();
}

void BitrateGovernor::Observe(uint64_t buffered) {
  const int64_t now = clock_.NowUs();
  const uint64_t drained = sentTotal_ > buffered ? sentTotal_ - buffered : 0;
  const uint64_t delta = drained > drainedTotal_ ? drained - drainedTotal_ : 0;
  if (observed_ && now > lastObserve_) {
    const int64_t dt = now - lastObserve_;
    if (buffered_ > 0 && buffered > 0) {
      // The channel had a backlog for the whole interval: what left it is
      // what the link carried.
      busyUs_ += dt;
      busyBytes_ += delta;
    } else {
      // The backlog emptied within the interval: the link carried at least
      // this much, so an estimate below it is stale.
      if (buffered_ > 0 && drainRate_ > 0)
        drainRate_ =
            std::max<int64_t>(drainRate_, static_cast<int64_t>(delta * 1000000 / static_cast<uint64_t>(dt)));
      busyUs_ = 0;
      busyBytes_ = 0;
    }
    // Without a backlog the encoder set the pace, which says nothing about
    // the link.
    // The first estimate comes early, so that a slow link is known before
    // the first frames have queued seconds of video.
    if (busyUs_ >= (drainRate_ == 0 ? l_.firstWindowUs : l_.rateWindowUs)) {
      // A window in which nothing left counts as a trickle, so that a stalled
      // link reads as a queue that never drains.
      const int64_t sample =
          std::max<int64_t>(1, static_cast<int64_t>(busyBytes_ * 1000000 / static_cast<uint64_t>(busyUs_)));
      // Half the old estimate, half the new window: a link that slows down is
      // followed within a few windows, one slow window does not halve it.
      drainRate_ = drainRate_ == 0 ? sample : (drainRate_ + sample) / 2;
      linkLimited_ = true;
      busyUs_ = 0;
      busyBytes_ = 0;
    }
  }
  observed_ = true;
  lastObserve_ = now;
  drainedTotal_ = std::max(drainedTotal_, drained);
  buffered_ = buffered;
}

int64_t BitrateGovernor::QueueUs() const {
  if (buffered_ == 0 || drainRate_ <= 0) return 0;
  return static_cast<int64_t>(buffered_ * 1000000 / static_cast<uint64_t>(drainRate_));
}

bool BitrateGovernor::StillFits(uint64_t bytes) const {
  if (!linkLimited_ || drainRate_ <= 0) return true;
  return bytes * 1000000 / static_cast<uint64_t>(drainRate_) <= static_cast<uint64_t>(l_.stillBudgetUs);
}

GovernorDecision BitrateGovernor::Decide(bool idleRefresh) {
  const int64_t queue = QueueUs();
  const bool quiet = buffered_ < l_.quietBytes && queue < l_.quietQueueUs;
  if (idleRefresh && (buffered_ > l_.quietBytes || queue >= l_.quietQueueUs))
    return {GovernorAction::SkipRefresh, false};
  if (buffered_ > l_.congestedBytes || queue > l_.congestedQueueUs) {
    const int32_t lowered =
        std::max<int32_t>(l_.minBitrate, static_cast<int32_t>(int64_t{bitrate_} * 8 / 10));
    const bool changed = lowered != bitrate_;
    bitrate_ = lowered;
    return {GovernorAction::Drop, changed};
  }
  const int64_t now = clock_.NowUs();
  if (quiet && now - lastIncrease_ > l_.raiseEveryUs && bitrate_ < maxBitrate_) {
    bitrate_ = std::min<int32_t>(maxBitrate_, static_cast<int32_t>(int64_t{bitrate_} * 11 / 10));
    lastIncrease_ = now;
    return {GovernorAction::Send, true};
  }
  return {GovernorAction::Send, false};
}

}  // namespace morvanta
