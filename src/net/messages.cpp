#include "net/messages.h"

#include <utility>

#include "core/log.h"
#include "core/peer_id.h"
#include "core/product.h"
#include "core/utf.h"

namespace morvanta {

namespace {

std::string Typed(const char* type, Json fields = Json::object()) {
  fields["type"] = type;
  return DumpCompact(fields);
}

struct TypeName {
  std::string_view text;
  SigType type;
};

constexpr TypeName kReceivedTypes[] = {
    {"registered", SigType::kRegistered},
    {"auth-request", SigType::kAuthRequest},
    {"auth-proof", SigType::kAuthProof},
    {"ice", SigType::kIce},
    {"notice", SigType::kNotice},
    {"auth-challenge", SigType::kAuthChallenge},
    {"accept", SigType::kAccept},
    {"offer", SigType::kOffer},
    {"answer", SigType::kAnswer},
    {"candidate", SigType::kCandidate},
    {"f-offer", SigType::kFilesOffer},
    {"f-answer", SigType::kFilesAnswer},
    {"f-candidate", SigType::kFilesCandidate},
    {"error", SigType::kError},
    {"peer-left", SigType::kPeerLeft},
};

SigType TypeOf(std::string_view text) {
  for (const auto& t : kReceivedTypes) {
    if (t.text == text) return t.type;
  }
  return SigType::kOther;
}

// `key` when it is a string: true and the value in `out`.
bool ReadString(const Json& obj, const char* key, std::string& out) {
  if (!HasString(obj, key)) return false;
  out = GetString(obj, key);
  return true;
}

Json ArrayOrEmpty(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return Json::array();
  return *it;
}

}  // namespace

bool IsHexDigits(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string BuildRegisterRequest() { return DumpCompact(Json{{"app_version", kProductVersion}}); }

std::string BuildHello(std::string_view dev, std::string_view secret) {
  return Typed("hello", {{"dev", dev}, {"secret", secret}, {"ver", kProductVersion}});
}

std::string BuildAuthChallenge(std::string_view nh) { return Typed("auth-challenge", {{"nh", nh}}); }
std::string BuildAuthFail() { return Typed("auth-fail"); }
std::string BuildAccept() { return Typed("accept"); }
std::string BuildReject() { return Typed("reject"); }

std::string BuildAuthProof(std::string_view nv, std::string_view proof, bool relay) {
  return Typed("auth-proof", {{"nv", nv}, {"proof", proof}, {"relay", relay}});
}

std::string BuildOffer(std::string_view sdp) { return Typed("offer", {{"sdp", sdp}}); }
std::string BuildAnswer(std::string_view sdp) { return Typed("answer", {{"sdp", sdp}}); }

std::string BuildCandidate(std::string_view candidate, std::string_view mid) {
  return Typed("candidate", {{"candidate", candidate}, {"mid", mid}});
}

std::string BuildFilesOffer(std::string_view sdp, bool relay) {
  return Typed("f-offer", {{"relay", relay}, {"sdp", sdp}});
}

std::string BuildFilesAnswer(std::string_view sdp, bool relay) {
  return Typed("f-answer", {{"relay", relay}, {"sdp", sdp}});
}

std::string BuildFilesCandidate(std::string_view candidate, std::string_view mid) {
  return Typed("f-candidate", {{"candidate", candidate}, {"mid", mid}});
}

std::string BuildPath(bool relay) {
  return relay ? R"({"type":"path","path":"RELAY"})" : R"({"type":"path","path":"DIRECT"})";
}

bool ParseSignalMessage(std::string_view text, SigMessage& out) {
  if (text.size() > kMaxSignalMessageBytes) return false;
  auto parsed = ParseJsonObject(text);
  if (!parsed) return false;
  const Json& obj = *parsed;

  out = SigMessage{};
  out.typeText = GetString(obj, "type");
  out.type = TypeOf(out.typeText);
  out.isFilesType = out.typeText.rfind("f-", 0) == 0;

  if (auto it = obj.find("filesIceServers"); it != obj.end() && it->is_array() && !it->empty()) {
    out.filesIceServers = *it;
  }
  switch (out.type) {
    case SigType::kIce:
    case SigType::kAccept:
      out.iceServers = ArrayOrEmpty(obj, "iceServers");
      break;
    case SigType::kAuthRequest:
      out.from = GetString(obj, "from");
      break;
    case SigType::kAuthProof:
      out.from = GetString(obj, "from");
      ReadString(obj, "nv", out.nv);
      ReadString(obj, "proof", out.proof);
      out.relay = GetBool(obj, "relay", false);
      break;
    case SigType::kAuthChallenge:
      ReadString(obj, "nh", out.nh);
      break;
    case SigType::kOffer:
    case SigType::kAnswer:
    case SigType::kFilesOffer:
    case SigType::kFilesAnswer:
      out.hasSdp = ReadString(obj, "sdp", out.sdp);
      out.relay = GetBool(obj, "relay", false);
      break;
    case SigType::kCandidate:
    case SigType::kFilesCandidate:
      out.hasCandidate = ReadString(obj, "candidate", out.candidate);
      out.mid = GetString(obj, "mid", "0");
      break;
    case SigType::kNotice:
      out.message = std::string(TruncateUtf8(GetString(obj, "message"), kNoticeTextMax));
      break;
    case SigType::kError:
      out.message = std::string(TruncateUtf8(GetString(obj, "message"), kErrorTextMax));
      break;
    case SigType::kRegistered:
    case SigType::kPeerLeft:
    case SigType::kOther:
      break;
  }
  return true;
}

bool HostShouldAct(const SigMessage& m, const HostSignalState& s) {
  switch (m.type) {
    case SigType::kRegistered:
    case SigType::kNotice:
    case SigType::kError:
    case SigType::kPeerLeft:
      return true;
    case SigType::kAuthRequest:
      return !s.incomingSession && !s.promptOpen && IsValidPeerId(m.from);
    case SigType::kAuthProof:
      return !s.incomingSession && !s.promptOpen && s.challengePending && m.from == s.pendingFrom &&
             IsHexDigits(m.nv, 32) && IsHexDigits(m.proof, 64);
    case SigType::kIce:
      return s.incomingSession && s.awaitingIce;
    case SigType::kOffer:
      return s.sessionConnection && m.hasSdp;
    case SigType::kCandidate:
      return s.sessionConnection && m.hasCandidate;
    case SigType::kFilesOffer:
      return s.incomingSession && m.hasSdp;
    case SigType::kFilesCandidate:
      return s.filesConnection && m.hasCandidate;
    case SigType::kAuthChallenge:
    case SigType::kAccept:
    case SigType::kAnswer:
    case SigType::kFilesAnswer:
    case SigType::kOther:
      return false;
  }
  return false;
}

bool ViewerShouldAct(const SigMessage& m, const ViewerSignalState& s) {
  switch (m.type) {
    case SigType::kError:
    case SigType::kPeerLeft:
      return true;
    case SigType::kAuthChallenge:
      return !s.sessionConnection && IsHexDigits(m.nh, 32);
    case SigType::kAccept:
      return !s.sessionConnection && s.proofSent;
    case SigType::kAnswer:
      return s.sessionConnection && m.hasSdp;
    case SigType::kCandidate:
      return s.sessionConnection && m.hasCandidate;
    case SigType::kFilesOffer:
      return m.hasSdp;
    case SigType::kFilesAnswer:
      return s.filesConnection && m.hasSdp;
    case SigType::kFilesCandidate:
      return s.filesConnection && m.hasCandidate;
    case SigType::kRegistered:
    case SigType::kAuthRequest:
    case SigType::kAuthProof:
    case SigType::kIce:
    case SigType::kNotice:
    case SigType::kOffer:
    case SigType::kOther:
      return false;
  }
  return false;
}

void LogSignalHandlerFault(std::string_view type, const std::exception& fault) {
  Log("[sig] handler fault on " + std::string(type.empty() ? "-" : type) + ": " + fault.what());
}

bool RouteFilesSignal(const Json& message, const std::string& type,
                      const std::function<void(const Json&)>& filesSignal,
                      const std::function<void(const Json&)>& setFilesIceServers) {
  if (type.rfind("f-", 0) == 0) {
    if (filesSignal) filesSignal(message);
    return true;
  }
  auto files = message.find("filesIceServers");
  if (files != message.end() && files->is_array() && !files->empty() && setFilesIceServers)
    setFilesIceServers(*files);
  return false;
}

}  // namespace morvanta
