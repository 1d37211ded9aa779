#include "app/run/viewer_run.h"

#include <QApplication>
#include <QMetaObject>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "app/run/peer_backend.h"
#include "app/run/qt_app.h"
#include "app/run/viewer_window.h"
#include "app/ui/theme.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/product.h"
#include "net/sig_socket.h"
#include "peer/rtc.h"
#include "peer/session_link.h"
#include "platform/display.h"
#include "platform/status_reports.h"
#include "session/viewer_flow.h"

namespace morvanta {

namespace {

using Clock = std::chrono::steady_clock;

// Ends the process with the session's exit code when the shutdown takes
// longer than 1.5 s.
void StartShutdownWatchdog(const std::shared_ptr<SessionLink>& link) {
  auto began = Clock::now();
  int code = link->State().exitCode.load();
  std::thread([began, code] {
    std::this_thread::sleep_until(began + std::chrono::milliseconds(1500));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    Log("[viewer] shutdown watchdog: forcing exit after " + std::to_string(ms) + " ms");
    std::_Exit(code);
  }).detach();
}

}  // namespace

int RunViewer(const LaunchSettings& settings, std::string deviceSecret, std::string viewerKey,
              const std::string& banner) {
  if (!DisplayAvailable()) {
    SecureWipe(deviceSecret);
    SecureWipe(viewerKey);
    Log(banner);
    std::fputs(kNoDisplayText, stderr);
    return 1;
  }
  auto qtApp = MakeQtApplication(false);
  SetDarkTheme(settings.darkTheme);
  ApplyTheme(nullptr);

  const unsigned long long notify = settings.notifyWindow;
  auto report = [notify](const std::string& text) {
    if (notify != 0) SendStatusReport(notify, text);
  };
  // exit() rather than quit(): quit() first asks every window to close, and
  // the viewer window answers a close request by ending the session.
  auto quit = [] { QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection); };

  std::shared_ptr<SigSocket> socket = SigSocket::Create();
  std::weak_ptr<SigSocket> weakSocket = socket;

  SessionHooks hooks;
  hooks.sendSignal = [weakSocket](const std::string& json) {
    auto s = weakSocket.lock();
    return s && s->Send(json);
  };
  hooks.quitViewer = quit;
  hooks.reportStatus = report;
  std::shared_ptr<SessionLink> link = SessionLink::Create(PeerRole::Viewer, std::move(hooks), DefaultPeerBackend());
  link->SetViewOnly(settings.viewOnly);
  std::weak_ptr<SessionLink> weakLink = link;

  ViewerIdentity identity{settings.targetId, settings.fromId, deviceSecret, viewerKey, settings.forceRelay};
  SecureWipe(deviceSecret);
  SecureWipe(viewerKey);

  ViewerFlowHooks fh;
  fh.send = [weakSocket](const std::string& t) {
    auto s = weakSocket.lock();
    return s && s->Send(t);
  };
  fh.report = report;
  fh.setE2eContext = [weakLink](const std::string& key, const std::string& nh, const std::string& nv) {
    if (auto l = weakLink.lock()) l->SetE2eContext(AsBytes(key), nh, nv);
  };
  fh.hasSessionPeer = [weakLink] {
    auto l = weakLink.lock();
    return !l || l->State().Peer() != nullptr;
  };
  const bool relay = settings.forceRelay;
  fh.createSessionPeerAndOffer = [weakLink, relay](const Json& list) {
    auto l = weakLink.lock();
    if (!l) return;
    auto r = l->CreateSessionPeer(list, relay);
    if (r == SessionLink::CreateResult::MalformedIceServers) {
      Log("[sig] malformed message ignored");
      return;
    }
    if (r == SessionLink::CreateResult::Created) l->StartOffer();
  };
  fh.sessionSignal = [weakLink](const Json& m) {
    auto l = weakLink.lock();
    if (!l) return;
    if (GetString(m, "type") == "candidate")
      l->OnRemoteCandidate(m);
    else
      l->OnRemoteDescription(m);
  };
  fh.requestSessionEnd = [weakLink](int code) {
    if (auto l = weakLink.lock()) l->RequestSessionEnd(code);
  };
  fh.endOnSocketError = [weakLink] {
    if (auto l = weakLink.lock()) {
      l->State().sessionActive = false;
      l->RequestSessionEnd(1);
    }
  };
  auto flow = std::make_shared<ViewerFlow>(std::move(identity), std::move(fh));
  SecureWipe(identity.deviceSecret);
  SecureWipe(identity.viewerKey);

  socket->OnOpen([flow] { flow->OnSocketOpen(); });
  socket->OnError([flow](const std::string& text) { flow->OnSocketError(text); });
  socket->OnMessage([flow](const std::string& text) { flow->OnSocketMessage(text); });

  Log(banner);
  const std::string targetId = settings.targetId;
  const bool viewOnly = settings.viewOnly;
  KVXViewer window(
      [weakLink, targetId, viewOnly] {
        ViewerTitleInfo info;
        info.targetId = targetId;
        info.viewOnly = viewOnly;
        if (auto l = weakLink.lock()) {
          info.pathStatus = l->State().PathStatus();
          info.safetyCode = l->E2e().SafetyCode();
          info.verified = l->PeerVerified();
        }
        return info;
      },
      [weakLink] {
        if (auto l = weakLink.lock()) l->RequestSessionEnd(0);
      });
  window.RefreshTitle();
  window.show();

  socket->Connect(SignallingBaseUrl() + "/ws?id=" + settings.targetId + "&role=viewer");
  qtApp->exec();

  // Shutdown, bounded by the watchdog.
  link->State().sessionEnding = true;
  StartShutdownWatchdog(link);
  window.hide();
  Log("[viewer] shutting down");
  SessionObjects objects = link->TakeSessionObjects();
  CloseSessionObjects(objects);
  socket->Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  objects = SessionObjects();
  socket->OnOpen(nullptr);
  socket->OnError(nullptr);
  socket->OnMessage(nullptr);
  socket.reset();
  int exitCode = link->State().exitCode.load();
  rtc::Cleanup(std::chrono::milliseconds(1000));
  Log("[viewer] clean exit");
  return exitCode;
}

}  // namespace morvanta
