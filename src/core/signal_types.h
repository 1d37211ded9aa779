#pragma once
// The signalling vocabulary shared by the program and the server: the names
// of the message types on the signalling socket, and for each type the server
// relays from one partner to the other, the fields it carries across. The
// program's builders and parser (net/messages) and the server's hub
// (server/hub) both use these names, so the two sides cannot drift apart.
#include <span>
#include <string_view>

namespace morvanta::sig {

// Message types (the `type` field).
inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kRegistered = "registered";
inline constexpr std::string_view kAuthRequest = "auth-request";
inline constexpr std::string_view kAuthChallenge = "auth-challenge";
inline constexpr std::string_view kAuthProof = "auth-proof";
inline constexpr std::string_view kAuthFail = "auth-fail";
inline constexpr std::string_view kAccept = "accept";
inline constexpr std::string_view kReject = "reject";
inline constexpr std::string_view kIce = "ice";
inline constexpr std::string_view kOffer = "offer";
inline constexpr std::string_view kAnswer = "answer";
inline constexpr std::string_view kCandidate = "candidate";
inline constexpr std::string_view kFilesOffer = "f-offer";
inline constexpr std::string_view kFilesAnswer = "f-answer";
inline constexpr std::string_view kFilesCandidate = "f-candidate";
inline constexpr std::string_view kPath = "path";
inline constexpr std::string_view kNotice = "notice";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kPeerLeft = "peer-left";

// Types of the file-transfer connection begin with this.
inline constexpr std::string_view kFilesPrefix = "f-";

enum class FieldKind { String, Boolean };
struct RelayedField {
  std::string_view name;
  FieldKind kind;
};

namespace detail {
inline constexpr RelayedField kChallengeFields[] = {{"nh", FieldKind::String}};
inline constexpr RelayedField kProofFields[] = {
    {"nv", FieldKind::String}, {"proof", FieldKind::String}, {"relay", FieldKind::Boolean}};
inline constexpr RelayedField kSdpFields[] = {{"sdp", FieldKind::String}};
inline constexpr RelayedField kFilesSdpFields[] = {{"sdp", FieldKind::String}, {"relay", FieldKind::Boolean}};
inline constexpr RelayedField kCandidateFields[] = {{"candidate", FieldKind::String},
                                                    {"mid", FieldKind::String}};
}  // namespace detail

// The fields a relayed message of `type` carries besides `type` (empty for a
// type the server does not relay field by field). Nothing else passes, so a
// partner cannot slip in a relay list or a `from` of its choice; the server
// adds `from` to an auth-proof itself.
constexpr std::span<const RelayedField> RelayedFields(std::string_view type) {
  if (type == kAuthChallenge) return detail::kChallengeFields;
  if (type == kAuthProof) return detail::kProofFields;
  if (type == kOffer || type == kAnswer) return detail::kSdpFields;
  if (type == kFilesOffer || type == kFilesAnswer) return detail::kFilesSdpFields;
  if (type == kCandidate || type == kFilesCandidate) return detail::kCandidateFields;
  return {};
}

}  // namespace morvanta::sig
