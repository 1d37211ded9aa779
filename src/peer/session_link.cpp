/*
 * Ties one peer connection and its data channels to a host or viewer session. It creates the
 * connection, forwards local descriptions and candidates to signalling, and wires channel
 * handlers. Every handler holds a weak pointer and the epoch current when it was made, so
 * callbacks from an earlier session or a destroyed link do nothing. Nothing on the video or input
 * channels is accepted until the partner's proof arrives on the control channel and passes the
 * check, which also starts streaming on the host. SessionState holds the connection and channels
 * under slotsMutex_, and the end of a session moves them out to be closed on detached threads.
 */
#include "peer/session_link.h"

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "net/messages.h"
#include "peer/control_dispatch.h"

namespace morvanta {
namespace {

// Enough for the picture's bandwidth times a far link's round trip (10 Mbit/s
// over 200 ms is 250 KB) and for two of the largest messages.
constexpr size_t kSessionTransportSendBuffer = 512 * 1024;

// Calls `open` once, whether the channel opens later or is open already when
// the handler is installed.
void OnOpenOnce(const std::shared_ptr<rtc::DataChannel>& channel, std::function<void()> open) {
  // The handler is installed before isOpen is checked, so an opening between the two steps is not
  // missed. If both paths fire, the atomic exchange lets only the first one call `open`.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto once = [fired, open = std::move(open)] {
    if (!fired->exchange(true)) open();
  };
  channel->onOpen(once);
  if (channel->isOpen()) once();
}

}  // namespace

// Gives "iceServers" when present and not null, and an empty array otherwise, including for a
// non-object message. The content is not checked here; NegotiatedConnection::Create reports a
// malformed list as BadConfiguration.
Json IceServersOf(const Json& message) {
  if (message.is_object()) {
    auto it = message.find("iceServers");
    if (it != message.end() && !it->is_null()) return *it;
  }
  return Json::array();
}

void CloseSessionObjects(SessionObjects& objects) {
  // The adapter does not throw; the guard keeps a teardown thread alive if a
  // backend ever does.
  for (auto* channel : {&objects.control, &objects.video, &objects.input, &objects.clip}) {
    if (!*channel) continue;
    try {
      // No handler of a closing session runs any more.
      (*channel)->onMessage(nullptr);
      (*channel)->onOpen(nullptr);
      (*channel)->close();
    } catch (...) {
    }
  }
  if (objects.connection) objects.connection->Close();
}

// --- SessionState ------------------------------------------------------------

std::string SessionState::PathStatus() const {
  std::lock_guard<std::mutex> lock(pathMutex_);
  return pathStatus_;
}

void SessionState::SetPathStatus(std::string status) {
  std::lock_guard<std::mutex> lock(pathMutex_);
  pathStatus_ = std::move(status);
}

// Returns copies of the shared pointers, so callers use the objects without holding slotsMutex_.
SessionObjects SessionState::Objects() const {
  std::lock_guard<std::mutex> lock(slotsMutex_);
  return objects_;
}

std::shared_ptr<NegotiatedConnection> SessionState::Connection() const {
  std::lock_guard<std::mutex> lock(slotsMutex_);
  return objects_.connection;
}

std::shared_ptr<rtc::PeerConnection> SessionState::Peer() const {
  std::lock_guard<std::mutex> lock(slotsMutex_);
  return objects_.connection ? objects_.connection->Peer() : nullptr;
}

std::shared_ptr<rtc::DataChannel> SessionState::Control() const {
  std::lock_guard<std::mutex> lock(slotsMutex_);
  return objects_.control;
}

std::shared_ptr<rtc::DataChannel> SessionState::Video() const {
  std::lock_guard<std::mutex> lock(slotsMutex_);
  return objects_.video;
}

std::shared_ptr<rtc::DataChannel> SessionState::Input() const {
  std::lock_guard<std::mutex> lock(slotsMutex_);
  return objects_.input;
}

std::shared_ptr<rtc::DataChannel> SessionState::Clip() const {
  std::lock_guard<std::mutex> lock(slotsMutex_);
  return objects_.clip;
}

// --- SessionLink: connection ---------------------------------------------------

std::shared_ptr<SessionLink> SessionLink::Create(HostLinkPorts ports, PeerBackend backend, VerifySettings verify) {
  // The host fills hostControl, input and stream. The viewer fills viewerControl and video.
  // Methods reach only the ports of their own role.
  Ports p;
  p.signalling = &ports.signalling;
  p.ui = &ports.ui;
  p.clip = &ports.clip;
  p.hostControl = &ports.control;
  p.input = &ports.input;
  p.stream = &ports.stream;
  // Must be owned by a shared_ptr, because every handler captures weak_from_this().
  return std::shared_ptr<SessionLink>(new SessionLink(Role::Host, p, std::move(backend), std::move(verify)));
}

std::shared_ptr<SessionLink> SessionLink::Create(ViewerLinkPorts ports, PeerBackend backend, VerifySettings verify) {
  Ports p;
  p.signalling = &ports.signalling;
  p.ui = &ports.ui;
  p.clip = &ports.clip;
  p.viewerControl = &ports.control;
  p.video = &ports.video;
  return std::shared_ptr<SessionLink>(new SessionLink(Role::Viewer, p, std::move(backend), std::move(verify)));
}

SessionLink::SessionLink(Role role, Ports ports, PeerBackend backend, VerifySettings verify)
    : role_(role),
      ports_(ports),
      backend_(std::move(backend)),
      verifier_(role, ProofPurpose::Control, e2e_, verify.timer ? std::move(verify.timer) : MakePollingVerifyTimer(),
                verify.timeout) {}

SessionLink::CreateResult SessionLink::CreateSessionPeer(const Json& iceServers, bool relayOnly) {
  NegotiationSettings settings;
  settings.relayOnly = relayOnly;
  // The stream loop paces the picture by the video channel's bufferedAmount;
  // what SCTP holds beyond it is a queue the loop cannot see, seconds long on
  // a slow link with the bulk-transfer default.
  settings.transportSendBuffer = kSessionTransportSendBuffer;
  settings.logTag = "pc";
  auto made = NegotiatedConnection::Create(backend_, iceServers, std::move(settings));
  // A bad ICE server list is returned to the caller without ending the session. Every other
  // failure below ends it.
  if (made.status == NegotiatedConnection::Status::BadConfiguration) return CreateResult::MalformedIceServers;
  if (!made.connection) {
    RequestSessionEnd(SessionEndReason::ConnectionNotCreated);
    return CreateResult::Failed;
  }
  auto connection = std::move(made.connection);
  // Read before any callback is installed, so every callback of this connection carries this
  // session's epoch.
  const uint32_t epoch = state_.Epoch();
  {
    std::lock_guard<std::mutex> lock(state_.slotsMutex_);
    state_.objects_.connection = connection;
  }

  auto weak = weak_from_this();
  NegotiatedConnection::Callbacks callbacks;
  // Lets NegotiatedConnection ask whether the link still exists and is still on this epoch.
  callbacks.current = [weak, epoch] {
    auto self = weak.lock();
    return self && self->Current(epoch);
  };
  callbacks.localDescription = [weak](const rtc::Description& description) {
    if (auto self = weak.lock()) {
      self->ports_.signalling->SendSignal(description.type == "offer" ? BuildOffer(description.sdp)
                                                                      : BuildAnswer(description.sdp));
    }
  };
  callbacks.localCandidate = [weak](const rtc::Candidate& candidate) {
    if (auto self = weak.lock()) self->ports_.signalling->SendSignal(BuildCandidate(candidate.candidate, candidate.mid));
  };
  callbacks.stateChange = [weak](ConnectionEvent event) {
    if (auto self = weak.lock()) self->OnConnectionEvent(event);
  };
  // Only the host receives channels from the partner. The viewer creates them itself below.
  if (role_ == Role::Host) {
    callbacks.dataChannel = [weak, epoch](std::shared_ptr<rtc::DataChannel> channel) {
      if (auto self = weak.lock()) self->OnHostDataChannel(std::move(channel), epoch);
    };
  }
  connection->Listen(std::move(callbacks));

  if (role_ == Role::Host) return CreateResult::Created;
  if (!CreateViewerChannels(*connection, epoch)) {
    RequestSessionEnd(SessionEndReason::ChannelsNotCreated);
    return CreateResult::Failed;
  }
  return CreateResult::Created;
}

// Disconnected ends the session just as Closed does. Connecting and Connected need nothing here,
// because the path is reported when the control channel opens.
void SessionLink::OnConnectionEvent(ConnectionEvent event) {
  switch (event) {
    case ConnectionEvent::Failed:
      RequestSessionEnd(SessionEndReason::ConnectionFailed);
      break;
    case ConnectionEvent::Disconnected:
    case ConnectionEvent::Closed:
      RequestSessionEnd(SessionEndReason::ConnectionLost);
      break;
    case ConnectionEvent::Connecting:
    case ConnectionEvent::Connected:
      break;
  }
}

void SessionLink::InstallControlHandlers(const std::shared_ptr<rtc::DataChannel>& channel, uint32_t epoch) {
  auto weak = weak_from_this();
  channel->onMessage([weak, epoch](std::string_view data, bool binary) {
    if (auto self = weak.lock(); self && self->Current(epoch)) self->OnControlMessage(data, binary);
  });
  OnOpenOnce(channel, [weak, epoch] {
    if (auto self = weak.lock(); self && self->Current(epoch)) self->OnControlOpen();
  });
}

// Control is stored and given handlers before the other channels are made. If a later creation
// fails, control stays in objects_ and the caller ends the session. The clip port and the viewer
// threads are started only once all four channels exist.
bool SessionLink::CreateViewerChannels(NegotiatedConnection& connection, uint32_t epoch) {
  auto control = connection.CreateChannel("control");
  if (!control) return false;
  {
    std::lock_guard<std::mutex> lock(state_.slotsMutex_);
    state_.objects_.control = control;
  }
  InstallControlHandlers(control, epoch);

  auto video = connection.CreateChannel("video");
  auto input = connection.CreateChannel("input");
  auto clip = connection.CreateChannel("clip");
  if (!video || !input || !clip) return false;
  {
    std::lock_guard<std::mutex> lock(state_.slotsMutex_);
    state_.objects_.video = video;
    state_.objects_.input = input;
    state_.objects_.clip = clip;
  }
  ports_.clip->AttachClipChannel(clip);
  ports_.video->StartViewerThreads();

  auto weak = weak_from_this();
  OnOpenOnce(input, [weak, epoch] {
    auto self = weak.lock();
    if (!self || !self->Current(epoch)) return;
    self->state_.inputOpen_ = true;
    Log(self->viewOnly_ ? "[viewer] input channel open (view only)" : "[viewer] input channel open");
  });
  video->onMessage([weak, epoch](std::string_view data, bool binary) {
    if (auto self = weak.lock(); self && self->Current(epoch)) self->OnVideoMessage(data, binary);
  });
  return true;
}

void SessionLink::OnHostDataChannel(std::shared_ptr<rtc::DataChannel> channel, uint32_t epoch) {
  // Channels are told apart by label. Any label other than input, clip or video becomes the
  // control channel.
  const std::string label = channel->label();
  auto weak = weak_from_this();
  if (label == "input") {
    {
      std::lock_guard<std::mutex> lock(state_.slotsMutex_);
      state_.objects_.input = channel;
    }
    Log("[host] input channel open; remote control enabled while banner shown");
    // Input messages still pass through OnInputMessage, which drops them until the partner is
    // verified.
    channel->onMessage([weak, epoch](std::string_view data, bool binary) {
      if (auto self = weak.lock(); self && self->Current(epoch)) self->OnInputMessage(data, binary);
    });
  } else if (label == "clip") {
    {
      std::lock_guard<std::mutex> lock(state_.slotsMutex_);
      state_.objects_.clip = channel;
    }
    ports_.clip->AttachClipChannel(channel);
  } else if (label == "video") {
    {
      std::lock_guard<std::mutex> lock(state_.slotsMutex_);
      state_.objects_.video = channel;
    }
    // Streaming starts at whichever comes last: this opening or the verification.
    OnOpenOnce(channel, [weak, epoch] {
      auto self = weak.lock();
      if (self && self->Current(epoch)) self->ports_.stream->StartStreaming();
    });
  } else {
    {
      std::lock_guard<std::mutex> lock(state_.slotsMutex_);
      state_.objects_.control = channel;
    }
    InstallControlHandlers(channel, epoch);
  }
}

bool SessionLink::StartOffer() {
  auto connection = state_.Connection();
  return connection && connection->CreateLocalDescription();
}

bool SessionLink::OnRemoteDescription(const SigMessage& message) {
  // The viewer offers and the host answers, so the host accepts only offers and the viewer accepts
  // only answers. Any other message returns false without touching the connection.
  const bool ours = (role_ == Role::Host && message.type == SigType::Offer) ||
                    (role_ == Role::Viewer && message.type == SigType::Answer);
  if (!ours || !message.hasSdp) return false;
  auto connection = state_.Connection();
  if (!connection) return false;
  if (!connection->SetRemoteDescription(rtc::Description{message.typeText, message.sdp})) return false;
  // The host answers at once.
  if (role_ == Role::Host) return connection->CreateLocalDescription();
  return true;
}

bool SessionLink::OnRemoteCandidate(const SigMessage& message) {
  if (message.type != SigType::Candidate || !message.hasCandidate) return false;
  auto connection = state_.Connection();
  if (!connection) return false;
  // Returns whatever the connection reports for this candidate, or false when there is no
  // connection yet.
  return connection->AddRemoteCandidate(rtc::Candidate{message.candidate, message.mid});
}

void SessionLink::RequestSessionEnd(SessionEndReason reason) {
  const SessionEndInfo& end = SessionEndInfoOf(reason);
  // Inactive first: no more input is injected from here on.
  state_.active_ = false;
  if (!end.logLine.empty()) Log(std::string(end.logLine));
  // Clearing active_ and logging happen on every call. Only the first call reaches past this line.
  // For example, ConnectionFailed followed by ConnectionLost keeps the exit code and status of
  // ConnectionFailed.
  if (state_.ending_.exchange(true)) return;
  if (role_ == Role::Host) ports_.input->ReleaseHeldInput();
  state_.exitCode_ = end.exitCode;
  if (!end.status.empty()) Report(std::string(end.status));
  ports_.ui->PostSessionEnd();
}

void SessionLink::ReportPath() {
  auto connection = state_.Connection();
  if (!connection) return;
  // When the connection reports no path yet, nothing is changed or sent.
  const auto shown = connection->ReportPath(kSessionPathReport);
  if (!shown) return;
  const std::string path = shown->relayed ? "RELAY" : "DIRECT";
  state_.SetPathStatus(path);
  // The partner learns the path too, as "RELAY" or "DIRECT" here.
  ports_.signalling->SendSignal(BuildPath(shown->relayed));
  if (role_ == Role::Viewer) Report("connected - " + path);
}

void SessionLink::Report(const std::string& text) {
  if (role_ == Role::Viewer) ports_.ui->ReportStatus(text);
}

// --- control channel --------------------------------------------------------------

void SessionLink::OnControlOpen() {
  Log("[dc] control open");
  ReportPath();
  SendProofAndStartTimeout();
}

// Returns false when the channel is missing or not open, and otherwise the result of the send.
bool SessionLink::SendControl(std::string_view text) {
  auto control = state_.Control();
  if (!control || !control->isOpen()) return false;
  return control->send(text, /*binary=*/false);
}

bool SessionLink::ControlOpen() const {
  auto control = state_.Control();
  return control && control->isOpen();
}

void SessionLink::OnControlMessage(std::string_view data, bool binary) {
  // Binary or oversized control messages are dropped in every state.
  if (binary || data.size() > kMaxControlMessage) return;
  if (!verifier_.Verified()) {
    // Before verification, only a message that starts with kAuthPrefix is looked at, and only as a
    // proof. Everything else is dropped.
    if (data.substr(0, kAuthPrefix.size()) == kAuthPrefix) CheckProof(data.substr(kAuthPrefix.size()));
    return;
  }
  if (role_ == Role::Host) {
    DispatchHostControl(data, *ports_.hostControl);
  } else {
    DispatchViewerControl(data, *ports_.viewerControl);
  }
}

void SessionLink::OnVideoMessage(std::string_view data, bool binary) {
  if (!binary || !verifier_.Verified()) return;
  auto result = videoReassembly_.Feed(data);
  // The reassembler can ask for a key frame and also hand over a unit in the same call.
  if (result.requestKeyFrame) viewerWriter_.RequestKeyFrame();
  if (result.item) ports_.video->OnVideoUnit(std::move(*result.item));
}

void SessionLink::OnInputMessage(std::string_view data, bool binary) {
  // Nothing of an unverified partner may reach the injector.
  if (!binary || !verifier_.Verified()) return;
  ports_.input->OnInputMessage(data);
}

// --- verification -----------------------------------------------------------------

bool SessionLink::SetE2eContext(std::span<const uint8_t> key, std::string_view hostNonce,
                                std::string_view viewerNonce) {
  return verifier_.Context().Set(key, hostNonce, viewerNonce);
}

void SessionLink::WipeE2eContext() { verifier_.Context().Wipe(); }

void SessionLink::SendProofAndStartTimeout() {
  auto connection = state_.Connection();
  if (!connection) return;
  // An empty proof is not sent, but the timeout is still started.
  const std::string proof = verifier_.OwnProof(connection->Fingerprints(role_));
  if (!proof.empty()) SendControl(proof);
  const uint32_t epoch = state_.Epoch();
  std::weak_ptr<SessionLink> weak = weak_from_this();
  verifier_.StartTimeout(
      [weak, epoch] {
        auto self = weak.lock();
        // The timeout stops silently once the link is gone, the session is ending, the epoch has
        // moved on or the partner is verified. Otherwise the second callback ends the session.
        return !self || self->state_.Ending() || !self->Current(epoch) || self->verifier_.Verified();
      },
      [weak] {
        auto self = weak.lock();
        if (self) self->RequestSessionEnd(SessionEndReason::VerificationTimedOut);
      });
}

void SessionLink::CheckProof(std::string_view proof) {
  auto connection = state_.Connection();
  // Without a connection the check runs against empty fingerprints.
  const SessionFingerprints fingerprints = connection ? connection->Fingerprints(role_) : SessionFingerprints{};
  if (!verifier_.CheckPartnerProof(fingerprints, proof)) {
    RequestSessionEnd(SessionEndReason::VerificationFailed);
    return;
  }
  OnPeerVerified();
}

void SessionLink::OnPeerVerified() {
  E2eContext& context = verifier_.Context();
  // Set first, so that video and input messages are accepted by the time streaming begins.
  verifier_.SetVerified(true);
  const std::string code = context.SafetyCode();
  Log("[e2e] peer verified (password + DTLS fingerprints match), safety code " + code);
  if (role_ == Role::Host) {
    ports_.stream->PublishMonitors();
    ports_.stream->StartStreaming();
  } else {
    viewerWriter_.AnnounceStillSupport();
  }
  ports_.ui->ShowVerified(code);
  Report("verified - code " + code);
}

// --- host session end ------------------------------------------------------------

void SessionLink::AdvanceEpoch() {
  // Every closure that captured the old epoch now fails Current and does nothing.
  state_.epoch_.fetch_add(1);
  state_.active_ = false;
}

void SessionLink::CloseClipChannelDetached() {
  std::shared_ptr<rtc::DataChannel> clip;
  {
    std::lock_guard<std::mutex> lock(state_.slotsMutex_);
    // The slot is cleared under the lock, so Clip() returns nullptr at once while the close runs
    // on its own thread.
    clip = std::move(state_.objects_.clip);
    state_.objects_.clip = nullptr;
  }
  if (!clip) return;
  std::thread([clip = std::move(clip)] {
    try {
      clip->close();
    } catch (...) {
    }
  }).detach();
}

void SessionLink::CloseSessionDetached(std::thread streamThread) {
  // Takes every object except clip, which CloseClipChannelDetached handles separately.
  SessionObjects bundle;
  {
    std::lock_guard<std::mutex> lock(state_.slotsMutex_);
    bundle.connection = std::move(state_.objects_.connection);
    bundle.control = std::move(state_.objects_.control);
    bundle.video = std::move(state_.objects_.video);
    bundle.input = std::move(state_.objects_.input);
    state_.objects_.connection = nullptr;
    state_.objects_.control = state_.objects_.video = state_.objects_.input = nullptr;
  }
  std::thread([bundle = std::move(bundle), stream = std::move(streamThread)]() mutable {
    // Joins the stream thread before closing, so the close runs only after that thread has ended.
    // The caller does not wait for either step.
    if (stream.joinable()) stream.join();
    CloseSessionObjects(bundle);
  }).detach();
}

void SessionLink::ResetAfterSessionEnd() {
  state_.SetPathStatus("connecting");
  state_.inputOpen_ = false;
  // Wipes the keys and nonces given to SetE2eContext, so the next session must set them again.
  WipeE2eContext();
}

SessionObjects SessionLink::TakeSessionObjects() {
  std::lock_guard<std::mutex> lock(state_.slotsMutex_);
  // Takes all five objects, clip included, and leaves the slots empty for the next session.
  SessionObjects taken = std::move(state_.objects_);
  state_.objects_ = SessionObjects{};
  return taken;
}

}  // namespace morvanta
