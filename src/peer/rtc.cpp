// The product's connections: our own stack (rtc_native.h).
#include "peer/rtc.h"

#include "peer/rtc_native.h"

namespace morvanta::rtc {

std::shared_ptr<PeerConnection> CreatePeerConnection(const Configuration& config) {
  return native::CreatePeerConnection(config);
}

bool Cleanup(std::chrono::milliseconds bound) { return native::Cleanup(bound); }

}  // namespace morvanta::rtc
