#pragma once
// The verification run over the control channel: each side sends "auth:" and
// a MAC over both DTLS fingerprints, checks its partner's, and a session that
// is not verified within the time-out ends. The timer is injectable, so tests
// need no wall-clock waits.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/role.h"
#include "peer/rtc.h"
#include "peer/verification.h"

namespace morvanta {

inline constexpr std::chrono::milliseconds kVerifyTimeout{15000};
inline constexpr std::string_view kAuthPrefix = "auth:";

// Runs `expired` once after `limit` unless `settled` returned true first.
class VerifyTimer {
 public:
  virtual ~VerifyTimer() = default;
  virtual void Start(std::chrono::milliseconds limit, std::function<bool()> settled,
                     std::function<void()> expired) = 0;
};

// The real timer: a detached thread that asks `settled` every 100 ms, so an
// end, a new session or the verification is seen promptly.
std::shared_ptr<VerifyTimer> MakePollingVerifyTimer();

// The two DTLS fingerprints of a connection, assigned to host and viewer by role.
struct SessionFingerprints {
  std::string host;
  std::string viewer;
};
SessionFingerprints FingerprintsOf(Role ownRole, const rtc::PeerConnection* connection);

class Verifier {
 public:
  Verifier(Role role, std::shared_ptr<VerifyTimer> timer, std::chrono::milliseconds timeout);

  E2eContext& Context() { return context_; }
  const E2eContext& Context() const { return context_; }
  bool Verified() const { return context_.peerVerified.load(); }

  // "auth:" + our MAC; empty without a key (nothing can be proven then: the
  // partner's check fails or times out).
  std::string OwnProof(const SessionFingerprints& fingerprints) const;
  // True when `proof` (the text after "auth:") is the partner's MAC over
  // these fingerprints; false when either fingerprint is empty.
  bool CheckPartnerProof(const SessionFingerprints& fingerprints, std::string_view proof) const;
  // Starts the time-out of one control-channel opening.
  void StartTimeout(std::function<bool()> settled, std::function<void()> expired);

 private:
  const Role role_;
  const std::shared_ptr<VerifyTimer> timer_;
  const std::chrono::milliseconds timeout_;
  E2eContext context_;
};

}  // namespace morvanta
