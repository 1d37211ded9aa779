#pragma once
#include "peer/session_link.h"

namespace morvanta {

// Connections from the signalling server's ICE list on our own stack.
PeerBackend DefaultPeerBackend();

}  // namespace morvanta
