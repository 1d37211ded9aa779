/*
 * Applies the relay-only policy to outgoing descriptions and candidates, and turns a selected
 * candidate pair into the strings the path report prints.
 */
#include "peer/negotiation.h"

namespace morvanta {

std::string SignalledDescription(std::string_view sdp, bool relayOnly) {
  return relayOnly ? rtc::StripCandidates(sdp) : std::string(sdp);
}

bool SignalsCandidate(std::string_view candidate, bool relayOnly) {
  return !relayOnly || rtc::CandidateTypeOf(candidate) == "relay";
}

std::string PathTypeName(std::string_view type) {
  // Any other type, including an empty one, shows as "unknown".
  if (type == "host" || type == "srflx" || type == "prflx" || type == "relay") return std::string(type);
  return "unknown";
}

SelectedPath DescribePath(const rtc::CandidatePair& pair) {
  SelectedPath p;
  p.localType = PathTypeName(pair.local.type);
  p.remoteType = PathTypeName(pair.remote.type);
  p.localAddress = pair.local.address.empty() ? "?" : pair.local.address;
  p.remoteAddress = pair.remote.address.empty() ? "?" : pair.remote.address;
  // A host-to-relay pair, for example, counts as relayed, since one end is enough.
  p.relayed = p.localType == "relay" || p.remoteType == "relay";
  return p;
}

}  // namespace morvanta
