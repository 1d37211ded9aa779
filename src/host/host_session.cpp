#include "host/host_session.h"

#include <string>
#include <thread>
#include <utility>

#include "core/crypto.h"
#include "core/log.h"
#include "peer/rtc.h"

namespace morvanta {

HostSession::HostSession(SignalSender& signalling, SessionUi& ui, PeerBackend backend,
                         std::unique_ptr<HostPlatform> platform, VerifySettings verify)
    : platform_(std::move(platform)),
      link_(SessionLink::Create(HostLinkPorts{signalling, ui, *this, *this, *this, *this}, std::move(backend),
                                std::move(verify))) {}

HostSession::~HostSession() {
  // The stream thread reports through the link: it ends first.
  stream_.Shutdown();
  // Callbacks still in flight find a session that has ended.
  link_->State().BeginShutdown();
  link_->AdvanceEpoch();
  SessionObjects objects = link_->TakeSessionObjects();
  CloseSessionObjects(objects);
}

void HostSession::BeginSession(const std::string& key, const std::string& hostNonce, const std::string& viewerNonce,
                               bool filesAllowed) {
  link_->SetE2eContext(AsBytes(key), hostNonce, viewerNonce);
  link_->State().BeginSession();
  input_.BeginSession();
  filesAllowed_ = filesAllowed;
  filesSession_ = true;
}

bool HostSession::CreateSessionPeer(const Json& iceServers, bool relayOnly) {
  return link_->CreateSessionPeer(iceServers, relayOnly || forceRelay_) !=
         SessionLink::CreateResult::MalformedIceServers;
}

void HostSession::MarkSessionActive() { link_->State().MarkActive(); }

bool HostSession::HasSessionPeer() { return link_->State().Peer() != nullptr; }

void HostSession::ApplySessionSignal(const SigMessage& message) {
  if (message.type == SigType::Candidate)
    link_->OnRemoteCandidate(message);
  else
    link_->OnRemoteDescription(message);
}

bool HostSession::HasFilesConnection() { return files_ && files_->HasConnection(); }

void HostSession::ApplyFilesSignal(const SigMessage& message) {
  if (files_) files_->HandleFilesSignal(message);
}

void HostSession::SetFilesIceServers(const Json& filesIceServers) {
  if (files_) files_->SetIceServers(filesIceServers);
}

bool HostSession::FilesMayBeServed() {
  return filesSession_.load() && link_->State().Active() && filesAllowed_.load();
}

uint64_t HostSession::TeardownSession() {
  filesSession_ = false;
  if (files_) files_->StopFiles();
  const uint64_t injected = EndSession();
  filesAllowed_ = true;
  return injected;
}

void HostSession::StartDesktop(UiPoster postToUi) {
  std::string injectorError;
  auto injector = platform_->CreateInjector(injectorError);
  if (!injector) Log("[input] remote input unavailable: " + injectorError);
  input_.SetInjector(std::move(injector));

  std::lock_guard<std::mutex> lock(clipMutex_);
  if (clipSync_) return;
  clipSession_ = std::make_unique<LinkClipSession>(link_, Role::Host, std::move(postToUi));
  clipSync_ = ClipSync::Create(*clipSession_, platform_->CreateClipboard());
}

std::shared_ptr<ClipSync> HostSession::ClipboardSync() const {
  std::lock_guard<std::mutex> lock(clipMutex_);
  return clipSync_;
}

uint64_t HostSession::EndSession() {
  link_->AdvanceEpoch();
  // Nothing the partner pressed stays pressed, however the session ended.
  input_.ReleaseHeld();
  link_->CloseClipChannelDetached();
  // The next partner starts with the clipboard sync on.
  if (auto clip = ClipboardSync()) clip->OnHostSessionEnded();
  // Streaming off, the monitor choice back to the first; the thread notices at
  // its next tick, and the closing thread waits for it before it closes the
  // channels.
  link_->CloseSessionDetached(stream_.EndSession());
  link_->ResetAfterSessionEnd();
  {
    // The next partner's viewer starts without a problem; the old control
    // channel is out of its slot, so a late report of the old stream thread
    // is not sent and not recorded.
    std::lock_guard<std::mutex> lock(viewerProblemMutex_);
    viewerProblem_.clear();
  }
  requests_.stillSupport = false;
  return input_.TakeInjectedCount();
}

void HostSession::Shutdown() {
  stream_.Shutdown();
  link_->TakeSessionObjects();
}

void HostSession::ReportToViewer(const std::string& text) {
  std::lock_guard<std::mutex> lock(viewerProblemMutex_);
  // Compared with what the viewer shows rather than with what the current
  // stream run said: after a restart the run's first frame must still clear
  // a problem an earlier run reported. A text that could not be sent is not
  // what the viewer shows.
  if (text == viewerProblem_) return;
  if (!link_->HostWriter().ReportProblem(text)) return;
  viewerProblem_ = text;
  if (!text.empty()) Log("[host] reported to viewer: " + text);
}

// --- control requests ------------------------------------------------------------

void HostSession::OnKeyFrameRequest() { requests_.keyFrame = true; }

void HostSession::OnDecodeFailure() {
  const int32_t level = requests_.fallbackLevel.load();
  if (level >= kMaxFallbackLevel) {
    ReportToViewer("viewer cannot decode host video even with all fallbacks");
    return;
  }
  const std::string levelNames[] = {"", " (software encoder)", " (CPU conversion)",
                                    " (" + platform_->CaptureModes().slow + ")"};
  requests_.fallbackLevel = level + 1;
  requests_.restart = true;
  requests_.keyFrame = true;
  Log("[host] viewer cannot show the video, fallback level " + std::to_string(level + 1) + levelNames[level + 1]);
}

void HostSession::OnStillSupport() {
  requests_.stillSupport = true;
  requests_.keyFrame = true;
  Log("[host] viewer supports lossless stills");
}

void HostSession::OnMonitorRequest(int64_t index) {
  if (index < 0 || index >= PublishedMonitorCount()) return;
  Log("[host] viewer requested monitor " + std::to_string(index));
  requests_.requestedMonitor = static_cast<int32_t>(index);
  requests_.keyFrame = true;
}

// --- stream -------------------------------------------------------------------------

void HostSession::StartStreaming() {
  // Called at the verification and when the video channel opens: the stream
  // runs from the later of the two.
  stream_.StartStreaming(link_->PeerVerified(), link_->State().Video());
}

void HostSession::PublishMonitors() { PublishMonitorList(); }

void HostSession::PublishMonitorList() { link_->HostWriter().PublishMonitors(stream_.MonitorListDocument()); }

void HostSession::RequestSessionEnd(SessionEndReason reason) { link_->RequestSessionEnd(reason); }

// --- input and clipboard ------------------------------------------------------------

void HostSession::OnInputMessage(std::string_view message) {
  // The link passes only a verified partner's messages; the session end
  // makes the session inactive before anything else.
  if (!link_->State().Active() || !link_->PeerVerified()) return;
  input_.Inject(message);
}

void HostSession::ReleaseHeldInput() { input_.ReleaseHeld(); }

void HostSession::DisconnectViaBanner() {
  link_->RequestSessionEnd(SessionEndReason::HostDisconnected);
}

void HostSession::AttachClipChannel(const std::shared_ptr<rtc::DataChannel>& channel) {
  if (auto clip = ClipboardSync()) clip->SetupChannel(channel);
}

}  // namespace morvanta
