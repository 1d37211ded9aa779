/*
 * Builds the production backend, which binds MakeRtcConfiguration and rtc::CreatePeerConnection
 * through lambdas.
 */
#include "peer/peer_backend.h"

#include "peer/ice_config.h"

namespace morvanta {

PeerBackend DefaultPeerBackend() {
  PeerBackend backend;
  backend.makeConfiguration = [](const Json& list, bool relayOnly) { return MakeRtcConfiguration(list, relayOnly); };
  backend.createConnection = [](const rtc::Configuration& config) { return rtc::CreatePeerConnection(config); };
  return backend;
}

}  // namespace morvanta
