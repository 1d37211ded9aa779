#pragma once
// ICE servers from the signalling server's JSON list ("iceServers",
// "filesIceServers") and the configuration every peer connection is made with.
// Only plain STUN and TURN over UDP are used; TLS variants and TURN over TCP
// are skipped.
#include <optional>
#include <vector>

#include "core/json.h"
#include "peer/rtc.h"

namespace morvanta {

// One element: {"urls": string or array of strings, "username", "credential"}.
// A URL is "stun:" / "turn:" (also "stuns:", "turns:", which are skipped),
// host (no ':' or '?'), optional ":port" (decimal; kept in its low 16 bits,
// 3478 when absent) and optional "?transport=word"; any other URL is skipped.
// std::nullopt when the list is malformed (not an array, an element that is
// not an object, `urls` neither a string nor an array of strings, a user name
// or credential that is not a string, a port beyond 32 bits); the caller then
// drops the whole message. A null value (absent field) is an empty list.
std::optional<std::vector<rtc::IceServer>> ParseIceServers(const Json& list);

// The servers above, relays only when `relayOnly`, and our fixed settings.
std::optional<rtc::Configuration> MakeRtcConfiguration(const Json& list, bool relayOnly);

}  // namespace morvanta
