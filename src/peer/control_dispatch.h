#pragma once
// The control channel's verified messages in each role: parse one text and
// call the role's handler. Pure code (no channel, no state), so each role's
// protocol can be tested alone. The verification ("auth:") is not handled
// here: until the peer is verified the link gives every text to the verifier.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "peer/session_ports.h"

namespace morvanta {

// Longest control text handled; longer ones (and binary messages) are ignored.
inline constexpr size_t kMaxControlMessage = 65536;
// Longest host problem text ("err:") the viewer keeps.
inline constexpr size_t kMaxHostProblem = 300;

// Host: "key", "decfail", "caps:still", "mon:" + index; anything else is
// logged as "[dc] recv: " + text.
void DispatchHostControl(std::string_view text, HostControlHandler& handler);
// Viewer: "err:" + problem, "mons:" + JSON object; "key" is the host's own
// request and changes nothing here; anything else is logged as "[dc] recv: ".
void DispatchViewerControl(std::string_view text, ViewerControlHandler& handler);

// The number at the start of `text` the way atol reads it: leading white
// space, an optional sign, then digits up to the first other character; no
// digits give 0. Saturates instead of overflowing.
int64_t ParseLeadingInteger(std::string_view text);

}  // namespace morvanta
