#pragma once
// Our own data-channel stack: ICE by libnice, DTLS 1.2 by OpenSSL, SCTP by
// usrsctp over DTLS (RFC 8261), data channels by DCEP (RFC 8831, 8832). It
// implements the interface of rtc.h and its threading contract; rtc.h's
// CreatePeerConnection and Cleanup are these.
//
// Threads: one network thread of ours runs the GLib main context of every
// ICE agent, the DTLS records and the SCTP timers of all connections; each
// connection has one serial runner thread for its callbacks. Both are joined
// (never detached): by Cleanup, or, for runners of connections that went
// away, by the next connection made.
#include <chrono>
#include <memory>

#include "peer/rtc.h"

namespace morvanta::rtc::native {

// A connection on the process-wide network thread (started on first use).
// Resolves the ICE servers' host names here, so it may take as long as the
// resolver does. nullptr on failure.
std::shared_ptr<PeerConnection> CreatePeerConnection(const Configuration& config);

// Closes the connections still alive, stops the network thread and joins the
// runner threads of connections that are gone. False when this did not finish
// within `bound` (a callback still running, for instance); do not call it
// from a callback. The stack starts again on the next CreatePeerConnection.
bool Cleanup(std::chrono::milliseconds bound);

}  // namespace morvanta::rtc::native
