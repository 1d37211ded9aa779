/*
 * Runs the viewer process. It checks for a display, then builds the Qt app, the signalling socket,
 * the ViewerSession and the files link with its window. It hands the credentials to a ViewerFlow
 * that reacts to socket events, shows the viewer window, connects and runs the Qt loop. When the
 * loop returns it shuts down in a fixed order: window, viewer threads, files, session objects,
 * socket, then the rtc library. A detached watchdog forces the exit if this takes longer than 1.5
 * s.
 */
#include "app/run/viewer_run.h"

#include <QApplication>
#include <QMetaObject>
#include <QWidget>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "app/config.h"
#include "app/ui/about.h"
#include "app/ui/qt_app.h"
#include "app/ui/theme.h"
#include "app/ui/window_class.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/product.h"
#include "files/files_link.h"
#include "files/files_window.h"
#include "net/sig_socket.h"
#include "peer/peer_backend.h"
#include "peer/rtc.h"
#include "peer/session_link.h"
#include "platform/clipboard.h"
#include "platform/display.h"
#include "platform/status_reports.h"
#include "session/viewer_flow.h"
#include "viewer/viewer_session.h"

namespace morvanta {

namespace {

using Clock = std::chrono::steady_clock;

// The viewer's signalling socket as the peer link's sender.
class ViewerSignals final : public SignalSender {
 public:
  explicit ViewerSignals(std::weak_ptr<SigSocket> socket) : socket_(std::move(socket)) {}
  // Returns false once the socket has been destroyed, because the weak lock fails, or when Send
  // itself fails.
  bool SendSignal(const std::string& json) override {
    auto s = socket_.lock();
    return s && s->Send(json);
  }

 private:
  std::weak_ptr<SigSocket> socket_;
};

// The viewer's UI thread and its status reports to the app.
class ViewerUi final : public SessionUi, public ViewerLocalUser {
 public:
  // A notifyWindow of 0 turns status reports off; Report checks it on each call.
  explicit ViewerUi(unsigned long long notifyWindow) : notify_(notifyWindow) {}
  // exit() rather than quit(): quit() first asks every window to close, and
  // the viewer window answers a close request by ending the session.
  void PostSessionEnd() override {
    // Queued on qApp, so the exit runs inside the UI thread's event loop whichever thread asks for
    // it.
    QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  }
  void ReportStatus(const std::string& text) override { Report(text); }
  void Report(const std::string& text) override {
    if (notify_ != 0) SendStatusReport(notify_, text);
  }
  // The title shows the code; it is rewritten every second.
  void ShowVerified(const std::string&) override {}

 private:
  const unsigned long long notify_;
};

// Ends the process with the session's exit code when the shutdown takes
// longer than 1.5 s.
void StartShutdownWatchdog(int code) {
  // The deadline is measured from before the thread starts, and sleep_until waits for that
  // absolute time point.
  auto began = Clock::now();
  std::thread([began, code] {
    std::this_thread::sleep_until(began + std::chrono::milliseconds(1500));
    // The log shows the real elapsed time, which can be a little over 1500 ms if the thread woke
    // late.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    Log("[viewer] shutdown watchdog: forcing exit after " + std::to_string(ms) + " ms");
    // std::_Exit skips destructors and atexit handlers, so a stuck shutdown step cannot block it.
    // A normal return before the deadline ends the detached thread along with the process.
    std::_Exit(code);
  }).detach();
}

}  // namespace

int RunViewer(const LaunchSettings& settings, std::string deviceSecret, std::string viewerKey,
              const std::string& banner) {
  // The secrets are wiped on this early return as well, so they do not stay in memory.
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

  std::shared_ptr<SigSocket> socket = SigSocket::Create();
  // The signal sender holds only a weak reference, so it does not keep the socket alive after the
  // socket is reset.
  std::weak_ptr<SigSocket> weakSocket = socket;
  ViewerUi ui(settings.notifyWindow);
  ViewerSignals signalling(weakSocket);
  auto session = std::make_shared<ViewerSession>(signalling, ui, DefaultPeerBackend());
  SessionLink& link = session->Link();
  // Clipboard tasks are posted, queued, to qApp's thread.
  session->StartClipboardSync(CreateClipboard(), [](std::function<void()> task) {
    QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
  });
  link.SetViewOnly(settings.viewOnly);
  session->SetForceRelay(settings.forceRelay);

  // The files connection and its window; events from the link's threads
  // reach the window on the UI thread.
  auto filesWindow = std::make_shared<std::unique_ptr<FilesWindow>>();
  FilesLinkPorts filesPorts;
  filesPorts.role = Role::Viewer;
  filesPorts.signalling = &signalling;
  filesPorts.backend = DefaultPeerBackend();
  filesPorts.e2e = &link.E2e();
  filesPorts.session = &link.State();
  // The relay flag is captured by value, so later changes to settings are not seen.
  filesPorts.relayRequested = [relay = settings.forceRelay] { return relay; };
  // The shared slot lets queued events check for null: events that arrive after the files window
  // has been reset are dropped.
  filesPorts.windowEvent = [filesWindow](Json event) {
    QMetaObject::invokeMethod(
        qApp,
        [filesWindow, event = std::move(event)] {
          if (*filesWindow) (*filesWindow)->OnEvent(event);
        },
        Qt::QueuedConnection);
  };
  auto files = std::make_shared<FilesLink>(std::move(filesPorts));
  FilesWindowSettings filesWindowSettings;
  filesWindowSettings.targetId = settings.targetId;
  filesWindowSettings.darkTheme = settings.darkTheme;
  filesWindowSettings.uiFont = Fonts().ui;
  filesWindowSettings.buttonFont = Fonts().button;
  filesWindowSettings.prepareWindow = [](QWidget* window) {
    SetWindowClass(window, kFilesWindowClass);
    window->setFont(Fonts().ui);
  };
  *filesWindow = std::make_unique<FilesWindow>(files, std::move(filesWindowSettings));

  // The identity takes its own copies of the secrets before the parameters are wiped.
  ViewerIdentity identity{settings.targetId, settings.fromId, deviceSecret, viewerKey, settings.forceRelay};
  SecureWipe(deviceSecret);
  SecureWipe(viewerKey);

  session->AttachFiles(files);
  // The socket's thread may still run a handler while the shutdown proceeds:
  // the flow holds the session weakly.
  auto flow = std::make_shared<ViewerFlow>(std::move(identity), ViewerFlowPorts{signalling, ui, session});
  SecureWipe(identity.deviceSecret);
  SecureWipe(identity.viewerKey);

  // Each socket handler holds the flow strongly until the handlers are cleared after the socket is
  // closed.
  socket->OnOpen([flow] { flow->OnSocketOpen(); });
  socket->OnError([flow](const std::string& text) { flow->OnSocketError(text); });
  socket->OnMessage([flow](const std::string& text) { flow->OnSocketMessage(text); });

  Log(banner);
  ViewerWindowSettings windowSettings;
  windowSettings.targetId = settings.targetId;
  windowSettings.viewOnly = settings.viewOnly;
  windowSettings.darkTheme = settings.darkTheme;
  windowSettings.actualSize = settings.actualSize;
  windowSettings.saveViewMode = [](bool actual) { SaveViewMode(actual); };
  windowSettings.prepareWindow = [](QWidget* window) {
    SetWindowClass(window, kViewerWindowClass);
    window->setFont(Fonts().ui);
  };
  windowSettings.showAbout = [](QWidget* owner) { ShowAbout(owner); };
  // These two hooks dereference the slot without a check. The files window is reset only after the
  // viewer window has been closed.
  windowSettings.openFiles = [filesWindow] { (*filesWindow)->Open(); };
  windowSettings.sendDroppedFiles = [filesWindow](std::vector<std::string> paths) {
    (*filesWindow)->SendDropped(paths);
  };
  session->ShowWindow(std::move(windowSettings));

  // Example: with target "734105982" the URL is the signalling base followed by
  // "/ws?id=734105982&role=viewer".
  socket->Connect(SignallingBaseUrl() + "/ws?id=" + settings.targetId + "&role=viewer");
  // Blocks until the event loop exits, for example through PostSessionEnd.
  qtApp->exec();

  // Shutdown, bounded by the watchdog.
  link.State().BeginShutdown();
  // The watchdog gets the exit code as it stands now. The value returned at the end is read again
  // later and can differ from it.
  StartShutdownWatchdog(link.State().ExitCode());
  session->CloseWindow();
  Log("[viewer] shutting down");
  session->StopViewerThreads();
  files->Shutdown();
  filesWindow->reset();
  SessionObjects objects = link.TakeSessionObjects();
  CloseSessionObjects(objects);
  socket->Close();
  // The taken session objects stay alive for another 100 ms after the socket closes, and only then
  // are released.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  objects = SessionObjects();
  // Clearing the handlers drops the socket's references to the flow before the socket itself is
  // reset.
  socket->OnOpen(nullptr);
  socket->OnError(nullptr);
  socket->OnMessage(nullptr);
  socket.reset();
  int exitCode = link.State().ExitCode();
  // The rtc cleanup is given at most 1000 ms, and the watchdog still bounds the whole shutdown.
  rtc::Cleanup(std::chrono::milliseconds(1000));
  Log("[viewer] clean exit");
  return exitCode;
}

}  // namespace morvanta
