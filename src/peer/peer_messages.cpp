/*
 * Builds the signalling JSON texts for descriptions, candidates and the network path as one-line
 * objects. The caller's strings are inserted unchanged as the values.
 */
#include "peer/peer_messages.h"

#include "core/json.h"

namespace morvanta {

std::string DescriptionMessage(std::string_view type, std::string_view sdp) {
  Json j = Json::object();
  j["type"] = std::string(type);
  j["sdp"] = std::string(sdp);
  return DumpCompact(j);
}

std::string CandidateMessage(std::string_view candidate, std::string_view mid) {
  Json j = Json::object();
  j["type"] = "candidate";
  j["candidate"] = std::string(candidate);
  j["mid"] = std::string(mid);
  return DumpCompact(j);
}

std::string PathMessage(std::string_view path) {
  Json j = Json::object();
  j["type"] = "path";
  j["path"] = std::string(path);
  return DumpCompact(j);
}

}  // namespace morvanta
