/*
 * Decides when the stream loop ticks, runs the idle check and sends a frame, using timestamps of
 * the last send, key frame, change and idle hash read against the clock. Start must come first.
 * The loop reports events (ImageCaptured, IdleChecked, IdrForced, FrameSent), and the query
 * methods answer from those reports.
 */
#include "host/stream_pacer.h"

namespace morvanta {

void StreamPacer::Start() {
  const int64_t now = Now();
  nextTick_ = now;
  // Set ten repeat intervals back, so FrameDue's repeat test and SendsChangeAtOnce both hold as
  // soon as a first image is captured.
  lastSent_ = now - 10 * t_.repeatAfterUs;
  lastIdr_ = now - 360 * t_.idrEveryUs;
  lastChange_ = now;
  captured_ = false;
  idleDone_ = false;
  hashExists_ = false;
}

void StreamPacer::TickTaken() {
  nextTick_ += t_.frameIntervalUs;
  const int64_t now = Now();
  // With a 16 666 µs interval and a 200 000 µs limit, a loop that wakes 250 ms late is about 233
  // ms behind, so the schedule jumps to now instead of firing a burst of catch-up ticks.
  if (now - nextTick_ > t_.resyncAfterUs) nextTick_ = now;
}

void StreamPacer::TickTakenEarly() {
  nextTick_ = Now() + t_.frameIntervalUs;
}

bool StreamPacer::SendsChangeAtOnce() const {
  return captured_ && Now() - lastSent_ >= t_.frameIntervalUs;
}

void StreamPacer::ImageCaptured(bool ownWindowsOnly) {
  captured_ = true;
  if (ownWindowsOnly) return;
  lastChange_ = Now();
  idleDone_ = false;
}

bool StreamPacer::KeyFrameDue() const {
  return Now() - lastIdr_ >= t_.idrEveryUs;
}

bool StreamPacer::IdleCheckDue(bool newImageWaiting) const {
  const int64_t now = Now();
  return captured_ && !newImageWaiting && !idleDone_ && now - lastChange_ >= t_.idleAfterUs &&
         (!hashExists_ || now - lastHashTime_ >= t_.idleHashAgeUs);
}

IdleOutcome StreamPacer::IdleChecked(std::optional<uint64_t> hash) {
  if (!hash) return IdleOutcome::Refresh;
  // A repeated hash sets idleDone_, which keeps IdleCheckDue false until the next ImageCaptured
  // that is not limited to own windows.
  if (hashExists_ && *hash == lastHash_) {
    idleDone_ = true;
    return IdleOutcome::SameContent;
  }
  lastHash_ = *hash;
  lastHashTime_ = Now();
  hashExists_ = true;
  return IdleOutcome::Refresh;
}

bool StreamPacer::FrameDue(bool newImageWaiting, bool keyRequested, bool idleRefresh) const {
  if (!captured_) return false;
  return newImageWaiting || keyRequested || idleRefresh || Now() - lastSent_ > t_.repeatAfterUs;
}

void StreamPacer::IdrForced() {
  lastIdr_ = Now();
}

void StreamPacer::FrameSent(bool idleRefresh) {
  lastSent_ = Now();
  if (idleRefresh) idleDone_ = true;
}

}  // namespace morvanta
