#pragma once
#include "peer/session_link.h"

namespace morvanta {

// Connections from the signalling server's ICE list on the libwebrtc adapter.
PeerBackend DefaultPeerBackend();

}  // namespace morvanta
