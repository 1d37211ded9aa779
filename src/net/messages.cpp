/*
 * Builds the outgoing signalling texts and turns received texts into SigMessage values. Most
 * Build* functions go through Typed, which adds the `type` key to a field object and dumps it
 * compactly. ParseSignalMessage checks the size, parses the text, maps `type` through
 * kReceivedTypes and then fills only the fields of that kind. HostShouldAct and ViewerShouldAct
 * then only read the parsed message and the caller's state to decide whether it is acted upon.
 */
#include "net/messages.h"

#include <utility>

#include "core/log.h"
#include "core/peer_id.h"
#include "core/product.h"
#include "core/signal_types.h"
#include "core/utf.h"

namespace morvanta {

namespace {

// `fields` is taken by value, so adding `type` changes only this copy, and any `type` key already
// in `fields` is replaced.
std::string Typed(std::string_view type, Json fields = Json::object()) {
  fields["type"] = std::string(type);
  return DumpCompact(fields);
}

struct TypeName {
  std::string_view text;
  SigType type;
};

// TypeOf searches this table in order. Kinds the program only sends are not listed, so a received
// text of such a kind maps to Other, like any unknown text.
constexpr TypeName kReceivedTypes[] = {
    {sig::kRegistered, SigType::Registered},
    {sig::kAuthRequest, SigType::AuthRequest},
    {sig::kAuthProof, SigType::AuthProof},
    {sig::kIce, SigType::Ice},
    {sig::kNotice, SigType::Notice},
    {sig::kAuthChallenge, SigType::AuthChallenge},
    {sig::kAccept, SigType::Accept},
    {sig::kOffer, SigType::Offer},
    {sig::kAnswer, SigType::Answer},
    {sig::kCandidate, SigType::Candidate},
    {sig::kFilesOffer, SigType::FilesOffer},
    {sig::kFilesAnswer, SigType::FilesAnswer},
    {sig::kFilesCandidate, SigType::FilesCandidate},
    {sig::kError, SigType::Error},
    {sig::kPeerLeft, SigType::PeerLeft},
};

SigType TypeOf(std::string_view text) {
  for (const auto& t : kReceivedTypes) {
    if (t.text == text) return t.type;
  }
  return SigType::Other;
}

// `key` when it is a string: true and the value in `out`.
bool ReadString(const Json& obj, const char* key, std::string& out) {
  if (!HasString(obj, key)) return false;
  out = GetString(obj, key);
  return true;
}

// The value as sent, so that the ICE list parser can refuse a malformed one;
// an empty list when absent.
Json ValueOrEmptyList(const Json& obj, const char* key) {
  // Only presence is checked. A present value of any JSON type, even null or an object, is
  // returned unchanged so that the ICE list parser can judge it.
  auto it = obj.find(key);
  if (it == obj.end()) return Json::array();
  return *it;
}

}  // namespace

// The length is compared first, so a wrong-length text fails without a scan. For example, a
// 31-character nonce fails the 32-digit check at once.
bool IsHexDigits(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// This is the one sent body without a `type` key; RegisterIdentity posts it over HTTPS rather than
// the socket.
std::string BuildRegisterRequest() { return DumpCompact(Json{{"app_version", kProductVersion}}); }

std::string BuildHello(std::string_view dev, std::string_view secret) {
  return Typed(sig::kHello, {{"dev", dev}, {"secret", secret}, {"ver", kProductVersion}});
}

std::string BuildAuthChallenge(std::string_view nh) { return Typed(sig::kAuthChallenge, {{"nh", nh}}); }
std::string BuildAuthFail() { return Typed(sig::kAuthFail); }
std::string BuildAccept() { return Typed(sig::kAccept); }
std::string BuildReject() { return Typed(sig::kReject); }

std::string BuildAuthProof(std::string_view nv, std::string_view proof, bool relay) {
  return Typed(sig::kAuthProof, {{"nv", nv}, {"proof", proof}, {"relay", relay}});
}

std::string BuildOffer(std::string_view sdp) { return Typed(sig::kOffer, {{"sdp", sdp}}); }
std::string BuildAnswer(std::string_view sdp) { return Typed(sig::kAnswer, {{"sdp", sdp}}); }

std::string BuildCandidate(std::string_view candidate, std::string_view mid) {
  return Typed(sig::kCandidate, {{"candidate", candidate}, {"mid", mid}});
}

std::string BuildFilesOffer(std::string_view sdp, bool relay) {
  return Typed(sig::kFilesOffer, {{"relay", relay}, {"sdp", sdp}});
}

std::string BuildFilesAnswer(std::string_view sdp, bool relay) {
  return Typed(sig::kFilesAnswer, {{"relay", relay}, {"sdp", sdp}});
}

std::string BuildFilesCandidate(std::string_view candidate, std::string_view mid) {
  return Typed(sig::kFilesCandidate, {{"candidate", candidate}, {"mid", mid}});
}

std::string BuildPath(bool relay) {
  return relay ? R"({"type":"path","path":"RELAY"})" : R"({"type":"path","path":"DIRECT"})";
}

bool ParseSignalMessage(std::string_view text, SigMessage& out) {
  // The size limit is applied before parsing, so an oversized text never reaches the JSON parser.
  if (text.size() > kMaxSignalMessageBytes) return false;
  auto parsed = ParseJsonObject(text);
  if (!parsed) return false;
  const Json& obj = *parsed;

  // Resetting `out` first means that fields not read for this kind keep their defaults (mid "0",
  // relay false, hasSdp false) instead of values from an earlier message.
  out = SigMessage{};
  out.typeText = GetString(obj, "type");
  out.type = TypeOf(out.typeText);
  // The flag depends on the prefix alone, so an unknown type text with that prefix is flagged even
  // though its type is Other.
  out.isFilesType = out.typeText.starts_with(sig::kFilesPrefix);

  // This field is read for every kind, but it is kept only when it is a non-empty array; otherwise
  // it stays null.
  if (auto it = obj.find("filesIceServers"); it != obj.end() && it->is_array() && !it->empty()) {
    out.filesIceServers = *it;
  }
  switch (out.type) {
    case SigType::Ice:
    case SigType::Accept:
      out.iceServers = ValueOrEmptyList(obj, "iceServers");
      break;
    case SigType::AuthRequest:
      out.from = GetString(obj, "from");
      break;
    case SigType::AuthProof:
      out.from = GetString(obj, "from");
      ReadString(obj, "nv", out.nv);
      ReadString(obj, "proof", out.proof);
      out.relay = GetBool(obj, "relay", false);
      break;
    case SigType::AuthChallenge:
      ReadString(obj, "nh", out.nh);
      break;
    case SigType::Offer:
    case SigType::Answer:
    case SigType::FilesOffer:
    case SigType::FilesAnswer:
      out.hasSdp = ReadString(obj, "sdp", out.sdp);
      out.relay = GetBool(obj, "relay", false);
      break;
    case SigType::Candidate:
    case SigType::FilesCandidate:
      out.hasCandidate = ReadString(obj, "candidate", out.candidate);
      out.mid = GetString(obj, "mid", "0");
      break;
    case SigType::Notice:
      out.message = std::string(TruncateUtf8(GetString(obj, "message"), kNoticeTextMax));
      break;
    case SigType::Error:
      out.message = std::string(TruncateUtf8(GetString(obj, "message"), kErrorTextMax));
      break;
    case SigType::Registered:
    case SigType::PeerLeft:
    case SigType::Other:
      break;
  }
  // The result is true even for Other or for a message whose kind fields are missing; the
  // *ShouldAct checks reject those.
  return true;
}

bool HostShouldAct(const SigMessage& m, const HostSignalState& s) {
  switch (m.type) {
    case SigType::Registered:
    case SigType::Notice:
    case SigType::Error:
    case SigType::PeerLeft:
      return true;
    case SigType::AuthRequest:
      // A request is considered only when there is no session and no prompt, so a second request
      // that arrives while the prompt is showing is ignored.
      return !s.incomingSession && !s.promptOpen && IsValidPeerId(m.from);
    case SigType::AuthProof:
      // The proof must come from the same peer whose request started the pending challenge, with
      // exactly 32 hex digits in nv and 64 in proof. For example, a 63-digit proof gives false.
      return !s.incomingSession && !s.promptOpen && s.challengePending && m.from == s.pendingFrom &&
             IsHexDigits(m.nv, 32) && IsHexDigits(m.proof, 64);
    case SigType::Ice:
      return s.incomingSession && s.awaitingIce;
    case SigType::Offer:
      return s.sessionConnection && m.hasSdp;
    case SigType::Candidate:
      return s.sessionConnection && m.hasCandidate;
    case SigType::FilesOffer:
      return s.incomingSession && m.hasSdp;
    case SigType::FilesCandidate:
      return s.filesConnection && m.hasCandidate;
    case SigType::AuthChallenge:
    case SigType::Accept:
    case SigType::Answer:
    case SigType::FilesAnswer:
    case SigType::Other:
      // These are the kinds that only the viewer acts on, plus Other.
      return false;
  }
  return false;
}

bool ViewerShouldAct(const SigMessage& m, const ViewerSignalState& s) {
  switch (m.type) {
    case SigType::Error:
    case SigType::PeerLeft:
      return true;
    case SigType::AuthChallenge:
      // A challenge is taken only before the session connection exists.
      return !s.sessionConnection && IsHexDigits(m.nh, 32);
    case SigType::Accept:
      return !s.sessionConnection && s.proofSent;
    case SigType::Answer:
      return s.sessionConnection && m.hasSdp;
    case SigType::Candidate:
      return s.sessionConnection && m.hasCandidate;
    case SigType::FilesOffer:
      // A files offer needs only an sdp string; no state is checked.
      return m.hasSdp;
    case SigType::FilesAnswer:
      return s.filesConnection && m.hasSdp;
    case SigType::FilesCandidate:
      return s.filesConnection && m.hasCandidate;
    case SigType::Registered:
    case SigType::AuthRequest:
    case SigType::AuthProof:
    case SigType::Ice:
    case SigType::Notice:
    case SigType::Offer:
    case SigType::Other:
      return false;
  }
  return false;
}

void LogSignalHandlerFault(std::string_view type, const std::exception& fault) {
  // An empty type is written as "-", so the log line never has an empty slot for the type.
  Log("[sig] handler fault on " + std::string(type.empty() ? "-" : type) + ": " + fault.what());
}

}  // namespace morvanta
