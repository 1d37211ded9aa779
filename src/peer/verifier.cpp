/*
 * Makes and checks one channel's proof. FingerprintsOf orders a connection's two DTLS fingerprints
 * as host then viewer, whichever side calls it. OwnMac and OwnProof MAC that pair with the shared
 * E2eContext under this verifier's own role, and CheckPartnerProof recomputes the MAC under the
 * opposite role, so the proof a side sends differs from the one it expects. The verified state
 * lives in the context's flag for the purpose, shared by every verifier of that purpose. The
 * time-out is handed to the injected timer.
 */
#include "peer/verifier.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace morvanta {
namespace {

constexpr std::chrono::milliseconds kVerifyPoll{100};

class PollingVerifyTimer final : public VerifyTimer {
 public:
  void Start(std::chrono::milliseconds limit, std::function<bool()> settled, std::function<void()> expired) override {
    // Rounds up to whole 100 ms slices, at least one: 15000 ms gives 150 slices, 250 ms gives 3
    // and 0 ms gives 1.
    const int64_t slices = std::max<int64_t>(1, (limit.count() + kVerifyPoll.count() - 1) / kVerifyPoll.count());
    // The thread is detached and owns its moved copies of the two callbacks, so whatever they
    // capture must stay valid until it returns.
    std::thread([slices, settled = std::move(settled), expired = std::move(expired)] {
      for (int64_t i = 0; i < slices; ++i) {
        if (settled()) return;
        std::this_thread::sleep_for(kVerifyPoll);
      }
      // One more look after the last sleep, so a verification that settled during it does not
      // expire.
      if (!settled()) expired();
    }).detach();
  }
};

}  // namespace

std::shared_ptr<VerifyTimer> MakePollingVerifyTimer() { return std::make_shared<PollingVerifyTimer>(); }

SessionFingerprints FingerprintsOf(Role ownRole, const rtc::PeerConnection* connection) {
  if (!connection) return {};
  std::string local = DtlsFingerprint(connection->localDescription());
  std::string remote = DtlsFingerprint(connection->remoteDescription());
  // The host keeps its local fingerprint first and a viewer swaps, so both ends build the same
  // {host, viewer} pair.
  if (ownRole == Role::Host) return {std::move(local), std::move(remote)};
  return {std::move(remote), std::move(local)};
}

std::string_view PurposeText(ProofPurpose purpose) { return purpose == ProofPurpose::Control ? "ctl" : "files"; }

Verifier::Verifier(Role role, ProofPurpose purpose, E2eContext& context, std::shared_ptr<VerifyTimer> timer,
                   std::chrono::milliseconds timeout)
    : role_(role), purpose_(purpose), context_(context), timer_(std::move(timer)), timeout_(timeout) {}

std::atomic<bool>& Verifier::Flag() const {
  return purpose_ == ProofPurpose::Control ? context_.peerVerified : context_.filesVerified;
}

std::string Verifier::OwnMac(const SessionFingerprints& fingerprints) const {
  return context_.ChannelMac(PurposeText(purpose_), RoleText(role_), fingerprints.host, fingerprints.viewer);
}

std::string Verifier::OwnProof(const SessionFingerprints& fingerprints) const {
  const std::string mac = OwnMac(fingerprints);
  // Returns empty rather than a bare "auth:" prefix.
  if (mac.empty()) return {};
  return std::string(kAuthPrefix) + mac;
}

bool Verifier::CheckPartnerProof(const SessionFingerprints& fingerprints, std::string_view proof) const {
  std::string expected;
  // With either fingerprint empty, expected stays empty, and ProofMatches refuses an empty
  // expected value.
  if (!fingerprints.host.empty() && !fingerprints.viewer.empty()) {
    // The partner's role goes into the MAC, so our own proof sent back to us never matches.
    const Role partner = role_ == Role::Host ? Role::Viewer : Role::Host;
    expected = context_.ChannelMac(PurposeText(purpose_), RoleText(partner), fingerprints.host, fingerprints.viewer);
  }
  return ProofMatches(proof, expected);
}

void Verifier::StartTimeout(std::function<bool()> settled, std::function<void()> expired) {
  if (timer_) timer_->Start(timeout_, std::move(settled), std::move(expired));
}

}  // namespace morvanta
