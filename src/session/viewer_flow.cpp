#include "session/viewer_flow.h"

#include <exception>

#include "core/crypto.h"
#include "core/log.h"
#include "net/messages.h"
#include "core/product.h"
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
  SigMessage m;
  if (!ParseSignalMessage(text, m)) return;
  HandleSignalMessage(m);
}

void ViewerFlow::HandleSignalMessage(const SigMessage& m) {
  std::lock_guard<std::mutex> lock(mu_);
  try {
    if (!m.filesIceServers.is_null() && !m.isFilesType && hooks_.setFilesIceServers)
      hooks_.setFilesIceServers(m.filesIceServers);
    ViewerSignalState state;
    state.sessionConnection = hooks_.hasSessionPeer && hooks_.hasSessionPeer();
    state.proofSent = proofSent_;
    state.filesConnection = hooks_.hasFilesConnection && hooks_.hasFilesConnection();
    if (!ViewerShouldAct(m, state)) return;

    switch (m.type) {
      case SigType::AuthChallenge: {
        std::string nv = RandomHex(16);
        if (nv.empty()) return;
        hooks_.setE2eContext(id_.viewerKey, m.nh, nv);
        std::string proof = ComputeProof(id_.viewerKey, id_.targetId, id_.fromId, m.nh, nv);
        if (proof.empty()) return;
        hooks_.send(BuildAuthProof(nv, proof, id_.forceRelay));
        proofSent_ = true;
        Log("Password proof sent; waiting for partner to accept...");
        hooks_.report("waiting for partner to accept");
        break;
      }
      case SigType::Accept:
        Log("Partner accepted.");
        hooks_.report("accepted, connecting");
        hooks_.createSessionPeerAndOffer(m.iceServers);
        if (hooks_.hasFilesIceServers && !hooks_.hasFilesIceServers() && hooks_.setFilesIceServers)
          hooks_.setFilesIceServers(Json::array({Json{{"urls", kDefaultFilesStun}}}));
        if (hooks_.startFilesConnection) hooks_.startFilesConnection();
        break;
      case SigType::Answer:
      case SigType::Candidate:
        if (hooks_.sessionSignal) hooks_.sessionSignal(m);
        break;
      case SigType::FilesOffer:
      case SigType::FilesAnswer:
      case SigType::FilesCandidate:
        if (hooks_.filesSignal) hooks_.filesSignal(m);
        break;
      case SigType::Error:
        Log("[sig] server error: " + m.message);
        hooks_.report(m.message);
        hooks_.requestSessionEnd(1);
        break;
      case SigType::PeerLeft:
        Log("Peer left.");
        hooks_.requestSessionEnd(0);
        break;
      default:
        break;  // ViewerShouldAct lets no other kind through
    }
  } catch (const Json::exception&) {
    Log("[sig] malformed message ignored");
  } catch (const std::exception& e) {
    LogSignalHandlerFault(m.typeText, e);
  }
}

}  // namespace morvanta
