#pragma once
// A channel's proof: each side sends a MAC over both DTLS fingerprints, made
// with the session's key for one purpose ("ctl": the session's control
// channel, sent as "auth:" and the MAC; "files": the files channel, sent as
// the files protocol's "auth" message), and checks its partner's. On the
// control channel a session that is not verified within the time-out ends.
// The timer is injectable, so tests need no wall-clock waits.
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

// What a proof is for: its MAC's purpose text and the context's flag it sets.
enum class ProofPurpose { Control, Files };
// "ctl" or "files".
std::string_view PurposeText(ProofPurpose purpose);

class Verifier {
 public:
  // `context` (the session's key and nonces) outlives the verifier. Without
  // a timer StartTimeout does nothing.
  Verifier(Role role, ProofPurpose purpose, E2eContext& context, std::shared_ptr<VerifyTimer> timer = nullptr,
           std::chrono::milliseconds timeout = kVerifyTimeout);

  E2eContext& Context() { return context_; }
  const E2eContext& Context() const { return context_; }
  // The purpose's flag: peerVerified (control) or filesVerified (files).
  bool Verified() const { return Flag().load(); }
  void SetVerified(bool verified) { Flag() = verified; }

  // Our MAC; empty without a key (nothing can be proven then: the partner's
  // check fails or times out).
  std::string OwnMac(const SessionFingerprints& fingerprints) const;
  // "auth:" + our MAC (the control channel's form); empty without a key.
  std::string OwnProof(const SessionFingerprints& fingerprints) const;
  // True when `proof` (the MAC; on the control channel the text after
  // "auth:") is the partner's MAC over these fingerprints; false when either
  // fingerprint is empty.
  bool CheckPartnerProof(const SessionFingerprints& fingerprints, std::string_view proof) const;
  // Starts the time-out of one control-channel opening.
  void StartTimeout(std::function<bool()> settled, std::function<void()> expired);

 private:
  std::atomic<bool>& Flag() const;

  const Role role_;
  const ProofPurpose purpose_;
  E2eContext& context_;
  const std::shared_ptr<VerifyTimer> timer_;
  const std::chrono::milliseconds timeout_;
};

}  // namespace morvanta
