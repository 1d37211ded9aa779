#include "session/viewer_flow.h"

#include <exception>

#include "core/crypto.h"
#include "core/log.h"
#include "core/product.h"
#include "core/utf.h"
#include "session/password.h"

namespace morvanta {

namespace {
bool IsHex32(const Json& m, const char* key) {
  if (!HasString(m, key)) return false;
  const std::string& s = m[key].get_ref<const std::string&>();
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}
}  // namespace

ViewerFlow::ViewerFlow(ViewerIdentity identity, ViewerFlowHooks hooks)
    : id_(std::move(identity)), hooks_(std::move(hooks)) {}

ViewerFlow::~ViewerFlow() {
  SecureWipe(id_.deviceSecret);
  SecureWipe(id_.viewerKey);
}

void ViewerFlow::OnSocketOpen() {
  Log("[sig] connected");
  hooks_.report("contacting partner");
  hooks_.send(DumpCompact(
      Json{{"type", "hello"}, {"dev", id_.fromId}, {"secret", id_.deviceSecret}, {"ver", kProductVersion}}));
}

void ViewerFlow::OnSocketError(const std::string& text) {
  Log("[sig] error " + text);
  hooks_.report("server refused or unreachable");
  hooks_.endOnSocketError();
}

void ViewerFlow::OnSocketMessage(const std::string& text) {
  if (text.size() > 65536) return;
  auto m = ParseJsonObject(text);
  if (!m) return;
  HandleSignalMessage(*m);
}

void ViewerFlow::HandleSignalMessage(const Json& m) {
  std::lock_guard<std::mutex> lock(mu_);
  try {
    std::string type = GetString(m, "type");
    if (type.rfind("f-", 0) == 0) {
      if (hooks_.filesSignal) hooks_.filesSignal(m);
      return;
    }
    auto files = m.find("filesIceServers");
    if (files != m.end() && files->is_array() && !files->empty() && hooks_.setFilesIceServers)
      hooks_.setFilesIceServers(*files);

    if (type == "auth-challenge") {
      if (!IsHex32(m, "nh") || hooks_.hasSessionPeer()) return;
      std::string nh = m["nh"].get<std::string>();
      std::string nv = RandomHex(16);
      if (nv.empty()) return;
      hooks_.setE2eContext(id_.viewerKey, nh, nv);
      std::string proof = ComputeProof(id_.viewerKey, id_.targetId, id_.fromId, nh, nv);
      if (proof.empty()) return;
      hooks_.send(DumpCompact(Json{{"type", "auth-proof"}, {"nv", nv}, {"proof", proof}, {"relay", id_.forceRelay}}));
      proofSent_ = true;
      Log("Password proof sent; waiting for partner to accept...");
      hooks_.report("waiting for partner to accept");
    } else if (type == "accept") {
      if (hooks_.hasSessionPeer() || !proofSent_) return;
      Log("Partner accepted.");
      hooks_.report("accepted, connecting");
      auto it = m.find("iceServers");
      hooks_.createSessionPeerAndOffer(it != m.end() ? *it : Json::array());
      if (hooks_.hasFilesIceServers && !hooks_.hasFilesIceServers() && hooks_.setFilesIceServers)
        hooks_.setFilesIceServers(Json::array({Json{{"urls", kDefaultFilesStun}}}));
      if (hooks_.startFilesConnection) hooks_.startFilesConnection();
    } else if (type == "answer" || type == "candidate") {
      if (hooks_.sessionSignal) hooks_.sessionSignal(m);
    } else if (type == "error") {
      std::string text(TruncateUtf8(GetString(m, "message"), 200));
      Log("[sig] server error: " + text);
      hooks_.report(text);
      hooks_.requestSessionEnd(1);
    } else if (type == "peer-left") {
      Log("Peer left.");
      hooks_.requestSessionEnd(0);
    }
  } catch (const std::exception&) {
    Log("[sig] malformed message ignored");
  }
}

}  // namespace morvanta
