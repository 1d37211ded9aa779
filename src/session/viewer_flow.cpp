/*
 * Drives the viewer side of signalling. Opening the socket sends a hello. Each parsed message then
 * passes ViewerShouldAct, fed with the current connection and proof state, before one switch acts
 * on it. A challenge is answered with a fresh nonce and an HMAC proof. Acceptance creates the
 * session peer and starts the files connection. Answers, candidates and files messages go to the
 * session, and errors or a departed partner end it. The session is held weakly and locked per
 * message; once it is gone, only logs and reports remain.
 */
#include "session/viewer_flow.h"

#include <exception>

#include "core/crypto.h"
#include "core/log.h"
#include "net/messages.h"
#include "core/product.h"
#include "session/password.h"

namespace morvanta {


ViewerFlow::ViewerFlow(ViewerIdentity identity, ViewerFlowPorts ports)
    : id_(std::move(identity)), ports_(std::move(ports)) {}

ViewerFlow::~ViewerFlow() {
  SecureWipe(id_.deviceSecret);
  SecureWipe(id_.viewerKey);
}

void ViewerFlow::OnSocketOpen() {
  Log("[sig] connected");
  ports_.user.Report("contacting partner");
  ports_.signalling.SendSignal(BuildHello(id_.fromId, id_.deviceSecret));
}

void ViewerFlow::OnSocketError(const std::string& text) {
  Log("[sig] error " + text);
  ports_.user.Report("server refused or unreachable");
  if (auto session = ports_.session.lock()) session->EndOnSocketError();
}

void ViewerFlow::OnSocketMessage(const std::string& text) {
  SigMessage m;
  if (!ParseSignalMessage(text, m)) return;
  HandleSignalMessage(m);
}

void ViewerFlow::HandleSignalMessage(const SigMessage& m) {
  std::lock_guard<std::mutex> lock(mu_);
  try {
    const std::shared_ptr<ViewerSessionDriver> session = ports_.session.lock();
    // Files ICE servers can arrive on any non-files message and are stored before the filter runs,
    // so a message the filter rejects still delivers them.
    if (!m.filesIceServers.is_null() && !m.isFilesType && session) session->SetFilesIceServers(m.filesIceServers);
    ViewerSignalState state;
    // A session that has gone counts as connected: nothing starts again.
    state.sessionConnection = !session || session->HasSessionPeer();
    state.proofSent = proofSent_;
    state.filesConnection = session && session->HasFilesConnection();
    if (!ViewerShouldAct(m, state)) return;

    switch (m.type) {
      case SigType::AuthChallenge: {
        // 16 random bytes give a 32-character hex nonce; if the generator fails, nothing is sent
        // and the host gets no proof.
        std::string nv = RandomHex(16);
        if (nv.empty()) return;
        // The end-to-end context takes the same key and nonces as the proof and is set before the
        // proof is sent.
        if (session) session->SetE2eContext(id_.viewerKey, m.nh, nv);
        std::string proof = ComputeProof(id_.viewerKey, id_.targetId, id_.fromId, m.nh, nv);
        if (proof.empty()) return;
        ports_.signalling.SendSignal(BuildAuthProof(nv, proof, id_.forceRelay));
        // This is set only after the send, so a failed nonce or proof leaves it false and a later
        // challenge can still be answered.
        proofSent_ = true;
        Log("Password proof sent; waiting for partner to accept...");
        ports_.user.Report("waiting for partner to accept");
        break;
      }
      case SigType::Accept:
        Log("Partner accepted.");
        ports_.user.Report("accepted, connecting");
        if (!session) break;
        session->CreateSessionPeerAndOffer(m.iceServers);
        // The default STUN entry is used only when no files list arrived earlier.
        if (!session->HasFilesIceServers())
          session->SetFilesIceServers(Json::array({Json{{"urls", kDefaultFilesStun}}}));
        session->StartFilesConnection();
        break;
      case SigType::Answer:
      case SigType::Candidate:
        if (session) session->ApplySessionSignal(m);
        break;
      case SigType::FilesOffer:
      case SigType::FilesAnswer:
      case SigType::FilesCandidate:
        if (session) session->ApplyFilesSignal(m);
        break;
      case SigType::Error:
        Log("[sig] server error: " + m.message);
        ports_.user.Report(m.message);
        if (session) session->RequestSessionEnd(SessionEndReason::ServerError);
        break;
      case SigType::PeerLeft:
        Log("Peer left.");
        if (session) session->RequestSessionEnd(SessionEndReason::PartnerLeft);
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
