#pragma once
// What the session link and the files link share about a negotiated
// connection: the relay-only policy on what they signal, and the selected
// path as both report it.
#include <string>
#include <string_view>

#include "peer/rtc.h"

namespace morvanta {

// The description as it is signalled: without its candidates under the
// relay-only policy (they follow one by one, relayed ones only).
std::string SignalledDescription(std::string_view sdp, bool relayOnly);
// Whether a local candidate is signalled: under the relay-only policy only
// relayed ones.
bool SignalsCandidate(std::string_view candidate, bool relayOnly);

struct SelectedPath {
  std::string localType, remoteType;        // "host", "srflx", "prflx", "relay" or "unknown"
  std::string localAddress, remoteAddress;  // "ip:port", "?" when not known
  bool relayed = false;                     // either end is a relay
};
// A candidate type the way the path report shows it.
std::string PathTypeName(std::string_view type);
SelectedPath DescribePath(const rtc::CandidatePair& pair);

}  // namespace morvanta
