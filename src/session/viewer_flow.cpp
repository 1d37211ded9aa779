#include "session/viewer_flow.h"

#include <exception>

#include "core/crypto.h"
#include "core/log.h"
#include "net/messages.h"
#include "core/product.h"
#include "core/utf.h"
#include "session/password.h"

namespace morvanta {


ViewerFlow::ViewerFlow(ViewerIdentity identity, ViewerFlowHooks hooks)
    : id_(std::move(identity)), hooks_(std::move(hooks)) {}

ViewerFlow::~ViewerFlow() {
  SecureWipe(id_.deviceSecret);
  SecureWipe(id_.viewerKey);
}

void ViewerFlow::OnSocketOpen() {
  Log("[sig] connected");
  hooks_.report("contacting partner");
  hooks_.send(BuildHello(id_.fromId, id_.deviceSecret));
}

void ViewerFlow::OnSocketError(const std::string& text) {
  Log("[sig] error " + text);
  hooks_.report("server refused or unreachable");
  hooks_.endOnSocketError();
}

void ViewerFlow::OnSocketMessage(const std::string& text) {
  if (text.size() > kMaxSignalMessageBytes) return;
  auto m = ParseJsonObject(text);
  if (!m) return;
  HandleSignalMessage(*m);
}

void ViewerFlow::HandleSignalMessage(const Json& m) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string type;
  try {
    type = GetString(m, "type");
    if (RouteFilesSignal(m, type, hooks_.filesSignal, hooks_.setFilesIceServers)) return;

    if (type == "auth-challenge") {
      if (!HasString(m, "nh") || !IsHexDigits(m["nh"].get_ref<const std::string&>(), 32) || hooks_.hasSessionPeer())
        return;
      std::string nh = m["nh"].get<std::string>();
      std::string nv = RandomHex(16);
      if (nv.empty()) return;
      hooks_.setE2eContext(id_.viewerKey, nh, nv);
      std::string proof = ComputeProof(id_.viewerKey, id_.targetId, id_.fromId, nh, nv);
      if (proof.empty()) return;
      hooks_.send(BuildAuthProof(nv, proof, id_.forceRelay));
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
      std::string text(TruncateUtf8(GetString(m, "message"), kErrorTextMax));
      Log("[sig] server error: " + text);
      hooks_.report(text);
      hooks_.requestSessionEnd(1);
    } else if (type == "peer-left") {
      Log("Peer left.");
      hooks_.requestSessionEnd(0);
    }
  } catch (const Json::exception&) {
    Log("[sig] malformed message ignored");
  } catch (const std::exception& e) {
    LogSignalHandlerFault(type, e);
  }
}

}  // namespace morvanta
