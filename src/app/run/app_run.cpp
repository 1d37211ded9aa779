/*
 * Runs the app role on the Qt UI thread. RunApp obtains or registers the identity and applies the
 * theme, and AppRun wires together the host session, the files link, the HostController, the main
 * window, the updater and the status-report listener before connecting to signalling. Signalling
 * messages, session ends, status reports and desktop tasks arrive from other threads and are
 * posted to the main window, so AppRun's handlers run on the UI thread. Each signalling connection
 * has a generation; OnSignalClosed bumps it and starts the reconnect timer, so posts from an older
 * socket are dropped. Outgoing sessions run as a child viewer process whose exit is polled every
 * second, and Shutdown runs after the Qt loop returns.
 */
#include "app/run/app_run.h"

#include <QApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "app/config.h"
#include "app/error_box.h"
#include "app/run/app_update.h"
#include "app/ui/banner.h"
#include "app/ui/main_window.h"
#include "app/ui/notice.h"
#include "app/ui/prompt.h"
#include "app/ui/qt_app.h"
#include "session/status_text.h"
#include "app/ui/theme.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/peer_id.h"
#include "core/product.h"
#include "files/files_link.h"
#include "host/host_session.h"
#include "net/messages.h"
#include "net/registration.h"
#include "net/signalling.h"
#include "net/url.h"
#include "peer/peer_backend.h"
#include "peer/rtc.h"
#include "peer/session_link.h"
#include "platform/display.h"
#include "platform/host_platform.h"
#include "platform/user_paths.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "platform/status_reports.h"
#include "session/host_controller.h"
#include "session/host_password.h"
#include "session/launcher.h"
#include "session/password.h"

namespace morvanta {

namespace {

// The socket that peer-link threads send through; replaced on every
// reconnect by the UI thread.
class SocketSlot final : public SignalSender {
 public:
  // Set and Send share the mutex, so a sending thread sees either the old socket or the new one,
  // never a half-replaced pointer.
  void Set(std::shared_ptr<SigSocket> s) {
    std::lock_guard<std::mutex> lock(mu_);
    socket_ = std::move(s);
  }
  bool SendSignal(const std::string& text) override { return Send(text); }
  // The pointer is copied under the lock and the send happens outside it, so a slow send does not
  // block Set; false when no socket is set or the send fails.
  bool Send(const std::string& text) {
    std::shared_ptr<SigSocket> s;
    {
      std::lock_guard<std::mutex> lock(mu_);
      s = socket_;
    }
    return s && s->Send(text);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<SigSocket> socket_;
};

// The main window as the session sees it: the session end is posted to it
// and handled there by the controller.
class MainWindowSessionUi final : public SessionUi {
 public:
  MainWindowSessionUi(std::function<void()> endSession, std::function<void()> verified)
      : endSession_(std::move(endSession)), verified_(std::move(verified)) {}
  void PostSessionEnd() override {
    // The callback is copied into the post, so it runs later on the UI thread.
    PostToMainWindow([end = endSession_](KVXMain&) { end(); });
  }
  // Status reports come from viewers only.
  void ReportStatus(const std::string&) override {}
  // The banner shows the code once the partner is verified.
  void ShowVerified(const std::string&) override {
    PostToMainWindow([verified = verified_](KVXMain&) { verified(); });
  }

 private:
  std::function<void()> endSession_;
  std::function<void()> verified_;
};

// The person at the host: the prompt, the status line, notices and the banner.
class AppLocalUser final : public HostLocalUser {
 public:
  AppLocalUser(std::function<QWidget*()> window, std::function<void()> disconnect)
      : window_(std::move(window)), disconnect_(std::move(disconnect)) {}
  // The files flag is read back from the prompt whatever the answer, starting from true.
  bool AskIncomingConnection(const std::string& text, bool& filesAllowed) override {
    std::atomic<bool> files{true};
    const bool accepted = morvanta::AskIncomingConnection(window_(), text, files);
    filesAllowed = files;
    return accepted;
  }
  bool PromptOpen() override { return IsPromptOpen(); }
  void ClosePrompt() override { morvanta::ClosePrompt(); }
  void SetStatus(const std::string& text) override { morvanta::SetStatus(text); }
  void PostNotice(const std::string& text) override { morvanta::PostNotice(text); }
  void ShowBanner() override {
    // Assigning a new banner destroys any banner shown before.
    banner_ = std::make_unique<KVXBanner>(disconnect_);
    banner_->ShowOn();
  }
  void HideBanner() override { banner_.reset(); }
  // Shows the safety code once the partner is verified.
  void ShowSafetyCode(const std::string& code) {
    // Without a shown banner the code is dropped.
    if (banner_) banner_->SetSafetyCode(code);
  }

 private:
  std::function<QWidget*()> window_;
  std::function<void()> disconnect_;
  std::unique_ptr<KVXBanner> banner_;
};

struct OutgoingViewer {
  std::optional<ChildProcess> process;
  std::string partnerId;
  std::string lastStatus;
};

class AppRun {
 public:
  AppRun(LaunchSettings& settings, ConfigStore& store) : settings_(settings), store_(store) {}

  void Start(AppInstance* instance);
  void Shutdown();

 private:
  // Signalling.
  void Connect();
  void OnSignalMessage(uint32_t tag, const std::string& text);
  void OnSignalClosed(uint32_t tag);
  // Timers and commands.
  void OnSecondTick();
  void StartOutgoingSession(const std::string& partnerTyped, const std::string& passwordTyped, bool viewOnly);
  void CheckOutgoingExit();
  void OnStatusReport(const std::string& text);
  void OnNewPassword();
  void StartFiles();
  void ShowSafetyCodeOnBanner();

  LaunchSettings& settings_;
  ConfigStore& store_;
  HostPasswordState password_;
  // Declared after password_, which it is constructed from, so that it is built after it.
  HostPasswordKeeper passwordDoor_{password_};
  HostSignalling signalling_;
  SocketSlot socketSlot_;
  MainWindowSessionUi sessionUi_{[this] { controller_->EndIncomingSession(); }, [this] { ShowSafetyCodeOnBanner(); }};
  std::unique_ptr<HostSession> host_;
  std::unique_ptr<HostController> controller_;
  // The files connection of the incoming session; served only while an
  // accepted session runs with file transfer allowed.
  std::shared_ptr<FilesLink> files_;
  std::unique_ptr<Updater> updater_;  // outlives the window, whose queued calls reach it
  std::unique_ptr<KVXMain> window_;
  // After the window, so the banner is destroyed before it.
  AppLocalUser localUser_{[this] { return window_.get(); }, [this] { host_->DisconnectViaBanner(); }};
  QTimer reconnectTimer_;
  OutgoingViewer outgoing_;
  std::unique_ptr<StatusReportListener> reports_;
};

void AppRun::Start(AppInstance* instance) {
  password_.hostId = store_.ownId;
  password_.currentPassword = GeneratePassword();
  // The key is derived from hostId and the password, so both are set before it.
  PrecomputePasswordKey(password_);
  Log("[app] ID " + store_.ownId + " (config " + ConfigPath().string() + ")");

  host_ = std::make_unique<HostSession>(socketSlot_, sessionUi_, DefaultPeerBackend(), CreateHostPlatform());
  host_->SetForceRelay(settings_.forceRelay);
  // Desktop tasks from other threads are run on the UI thread through the main window.
  host_->StartDesktop([](std::function<void()> task) {
    PostToMainWindow([task = std::move(task)](KVXMain&) { task(); });
  });

  // StartFiles takes pointers into host_'s link, so it must run after host_ exists.
  StartFiles();

  controller_ = std::make_unique<HostController>(
      store_.ownId, HostControllerPorts{socketSlot_, localUser_, *host_, passwordDoor_, signalling_});

  MainWindowCommands commands;
  commands.connectRequested = [this](const std::string& id, const std::string& pw, bool viewOnly) {
    StartOutgoingSession(id, pw, viewOnly);
  };
  commands.newPasswordRequested = [this] { OnNewPassword(); };
  commands.themeChanged = [this](bool dark) {
    store_.ui.darkTheme = dark;
    // Each theme or view-only change is written to the file at once.
    SaveConfig(store_);
  };
  commands.viewOnlyChanged = [this](bool viewOnly) {
    store_.ui.viewOnlyDefault = viewOnly;
    SaveConfig(store_);
  };
  commands.windowMoved = [this](int x, int y) {
    store_.ui.windowX = x;
    // The position stays in memory until the next SaveConfig, such as on closing or a theme
    // change.
    store_.ui.windowY = y;
  };
  commands.secondTick = [this] { OnSecondTick(); };
  commands.closing = [this] {
    SaveConfig(store_);
    controller_->EndIncomingSession();
  };
  window_ = std::make_unique<KVXMain>(std::move(commands));
  // Set only now because it uses window_, which did not exist before.
  password_.refreshDisplay = [this](const std::string& pw) { window_->SetPassword(pw); };
  window_->SetOwnId(store_.ownId);
  window_->SetPassword(password_.currentPassword);
  window_->SetViewOnly(store_.ui.viewOnlyDefault);
  window_->RestorePosition(store_.ui.windowX, store_.ui.windowY);
  window_->show();

  // Used both when another start hands over to this instance and by the updater.
  auto showWindow = [] {
    PostToMainWindow([](KVXMain& w) {
      if (w.isMinimized()) w.showNormal();
      w.show();
      w.raise();
      w.activateWindow();
    });
  };
  if (instance) instance->SetShowHandler(showWindow);

  AppUpdateInputs update;
  update.incomingSession = [this] { return controller_->state().incomingSession; };
  update.promptOpen = [] { return IsPromptOpen(); };
  update.outgoingViewerRunning = [this] {
    // A finished viewer is reaped first, so it reads as not running.
    if (outgoing_.process) CheckOutgoingExit();
    return outgoing_.process.has_value();
  };
  update.instance = instance;
  update.showHandler = showWindow;
  update.restartArguments = settings_.restartArguments;
  updater_ = StartAppUpdater(std::move(update));

  std::string error;
  reports_ = ListenForStatusReports(
      [this](std::string text) {
        PostToMainWindow([this, text = std::move(text)](KVXMain&) { OnStatusReport(text); });
      },
      error);
  // Without a listener the app runs on, but outgoing sessions show no status reports.
  if (!reports_) Log("[app] viewer status reports unavailable: " + error);

  reconnectTimer_.setSingleShot(true);
  // The single-shot timer is only started in OnSignalClosed, so each close leads to one new
  // attempt.
  QObject::connect(&reconnectTimer_, &QTimer::timeout, [this] { Connect(); });
  Connect();
}

void AppRun::Connect() {
  HostSignallingHooks hooks;
  hooks.postMessage = [this](uint32_t tag, std::string text) {
    PostToMainWindow([this, tag, text = std::move(text)](KVXMain&) { OnSignalMessage(tag, text); });
  };
  hooks.postClosed = [this](uint32_t tag) {
    PostToMainWindow([this, tag](KVXMain&) { OnSignalClosed(tag); });
  };
  hooks.setStatus = [](std::string_view s) { SetStatus(s); };
  ConnectSignalling(signalling_, SignallingBaseUrl(), store_.ownId, store_.deviceSecret, hooks);
  // The slot points at the new socket right after connecting, so peer-link threads stop using the
  // old one.
  socketSlot_.Set(signalling_.socket);
}

void AppRun::OnSignalMessage(uint32_t tag, const std::string& text) {
  // A message from an older connection is ignored.
  if (tag != signalling_.generation) return;
  SigMessage message;
  if (!ParseSignalMessage(text, message)) return;
  controller_->HandleSignalMessage(message);
}

void AppRun::OnSignalClosed(uint32_t tag) {
  if (tag != signalling_.generation) return;
  // Bumped first, so messages still posted by the closed socket are dropped.
  ++signalling_.generation;
  controller_->OnSignallingClosed();
  std::string reason;
  if (auto s = signalling_.weakSocket.lock()) reason = s->CloseReason();
  // The delay depends on the close reason, the server's error text and the number of attempts so
  // far, which grows with every close.
  uint32_t delay = ReconnectDelay(reason, signalling_.serverErrorText, signalling_.reconnectCount);
  ++signalling_.reconnectCount;
  Log("[sig] closed (" + (reason.empty() ? std::string("-") : reason) + "), retry in " +
      std::to_string(delay / 1000) + " s");
  window_->SetCountdownStatus(RetryingStatus(signalling_.serverErrorText, reason, delay), true);
  // The delay is in milliseconds, which QTimer takes as an int.
  reconnectTimer_.start(static_cast<int>(delay));
}

void AppRun::OnSecondTick() {
  if (updater_ && updater_->OnSecondTick()) return;  // a waiting update was installed (or failed to)
  const HostSessionState& s = controller_->state();
  if (s.incomingSession) {
    SetStatus(BeingControlledStatus(s.sessionPartnerId, host_->Link().State().PathStatus(),
                                    host_->Stream().StreamFps()));
  } else if (reconnectTimer_.isActive()) {
    // The countdown to the next attempt, behind any text the user has not
    // had time to read.
    std::string reason;
    if (auto sock = signalling_.weakSocket.lock()) reason = sock->CloseReason();
    // remainingTime is in milliseconds, which matches the delay OnSignalClosed passes.
    window_->SetCountdownStatus(RetryingStatus(signalling_.serverErrorText, reason, reconnectTimer_.remainingTime()),
                                false);
  }
  // Each tick polls the outgoing viewer, so its end shows within about a second.
  CheckOutgoingExit();
}

void AppRun::OnNewPassword() {
  // The password cannot change while a session is incoming.
  if (controller_->state().incomingSession) {
    SetStatus(kStatusNoNewPasswordInSession);
    return;
  }
  RotatePassword(password_, "new password requested");
  SetStatus(kStatusNewPasswordSet);
}

void AppRun::StartOutgoingSession(const std::string& partnerTyped, const std::string& passwordTyped,
                                  bool viewOnly) {
  std::string partnerId = NormalizePartnerId(partnerTyped);
  std::string password = NormalizePassword(passwordTyped);
  bool running = false;
  if (outgoing_.process) {
    // An exited viewer is reaped first, so only a live one counts as running.
    CheckOutgoingExit();
    running = outgoing_.process.has_value();
  }
  // A failure text ends the attempt; the typed password is wiped before the text is shown.
  if (auto failed = CheckOutgoing(partnerId, store_.ownId, password, running)) {
    SecureWipe(password);
    SetStatus(*failed);
    return;
  }
  ViewerLaunch launch;
  launch.partnerId = partnerId;
  launch.ownId = store_.ownId;
  // The app's own process ID is the value the viewer addresses its status reports to.
  launch.notifyHandle = static_cast<unsigned long long>(QCoreApplication::applicationPid());
  launch.viewOnly = viewOnly;
  launch.darkTheme = DarkTheme();
  // Read from the file because the viewer itself writes view_mode there.
  launch.scaleActual = ConfigSaysActualSize(ConfigPath());
  launch.forceRelay = settings_.forceRelay;
  std::vector<std::pair<std::string, std::string>> env = {{"KVX_PW", password},
                                                           {"KVX_SEC", store_.deviceSecret}};
  std::string error;
  auto child = StartThisProgram(ViewerArguments(launch), env, error);
  SecureWipe(password);
  for (auto& [name, value] : env) SecureWipe(value);
  if (!child) {
    Log("[app] could not start viewer: " + error);
    SetStatus("Could not start viewer");
    return;
  }
  outgoing_.process = std::move(child);
  outgoing_.partnerId = partnerId;
  outgoing_.lastStatus = "connecting";
  SetStatus(OutgoingStatus(partnerId, "connecting..."));
}

void AppRun::CheckOutgoingExit() {
  if (!outgoing_.process) return;
  // PollExit gives a code only once the child has ended.
  auto code = outgoing_.process->PollExit();
  if (!code) return;
  outgoing_.process.reset();
  Log("[app] outgoing session to " + outgoing_.partnerId + " closed (exit " + std::to_string(*code) +
      ", last status: " + outgoing_.lastStatus + ")");
  // During an incoming session its status line stays, and the end of the outgoing session is only
  // logged.
  if (!controller_->state().incomingSession) SetStatus(OutgoingEndedStatus(*code == 0, outgoing_.lastStatus));
}

void AppRun::OnStatusReport(const std::string& text) {
  // Reports that AcceptStatusReport rejects change neither lastStatus nor the status line.
  if (!AcceptStatusReport(text)) return;
  outgoing_.lastStatus = text;
  SetStatus(OutgoingStatus(outgoing_.partnerId, text));
}

void AppRun::StartFiles() {
  FilesLinkPorts p;
  p.role = Role::Host;
  p.signalling = &socketSlot_;
  p.backend = DefaultPeerBackend();
  p.e2e = &host_->Link().E2e();
  p.session = &host_->Link().State();
  // Both read on the UI thread, where "f-offer" is handled.
  p.incomingSession = [this] { return controller_->state().incomingSession; };
  p.relayRequested = [this] { return controller_->state().relayOnlyRequested; };
  p.mayServe = [this] { return host_->FilesMayBeServed(); };
  p.fileReceived = [this](const std::filesystem::path& target) {
    // The notice reads the partner ID on the UI thread, where the controller's state is kept.
    PostToMainWindow([this, target](KVXMain&) {
      PostNotice("Received file from " + controller_->state().sessionPartnerId + ":\n" + target.string());
    });
  };
  files_ = std::make_shared<FilesLink>(std::move(p));
  // The host session holds the files link, which serves only while an accepted session allows file
  // transfer.
  host_->AttachFiles(files_);
}

void AppRun::ShowSafetyCodeOnBanner() {
  // Read now rather than when posted: a late post must not show the code of
  // a session that has ended.
  if (host_->Link().PeerVerified()) localUser_.ShowSafetyCode(host_->Link().E2e().SafetyCode());
}

void AppRun::Shutdown() {
  ++signalling_.generation;  // whatever the socket still queued is stale now
  reconnectTimer_.stop();
  reports_.reset();
  // The slot is cleared first, so peer-link threads stop sending before the socket closes.
  socketSlot_.Set(nullptr);
  if (signalling_.socket) signalling_.socket->Close();
  // A fixed half second lets the close go out before the socket is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  signalling_.socket.reset();
  // files_ holds pointers into host_'s link and session state, so it is shut down before host_.
  files_->Shutdown();
  host_->Shutdown();
  rtc::Cleanup(std::chrono::milliseconds(1000));
}

// Returns true once the server gave an ID, even when the secret could not be protected; the
// identity then lasts for this run only, and the save failure is only logged.
bool RegisterAndStore(ConfigStore& store, std::string& error) {
  Registration r = RegisterIdentity(HttpBaseUrl());
  if (!r.ok) {
    error = r.error;
    return false;
  }
  std::string storeError;
  if (!StoreIdentity(store, r.id, r.secret, static_cast<int64_t>(std::time(nullptr)), storeError))
    Log("[app] " + storeError);
  SecureWipe(r.secret);
  // The result is ignored: a failed write only means the next start registers again.
  SaveConfig(store);
  Log("[app] registered new ID " + r.id);
  return true;
}

}  // namespace

int RunApp(LaunchSettings& settings, AppInstance* instance) {
  if (!DisplayAvailable()) {
    std::fputs(kNoDisplayText, stderr);
    return 1;
  }
  auto qtApp = MakeQtApplication(true);

  ConfigStore store;
  // This is only a seed: once a file is loaded, its theme replaces it, with dark when no theme is
  // stored.
  store.ui.darkTheme = settings.darkTheme;
  std::string error;
  if (!LoadIdentity(store, RegisterAndStore, error)) {
    std::string text = "Morvanta Remote could not get an ID from the server:\n" + error +
                       "\n\nCheck the internet connection and try again.";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    ShowStartupErrorBox(text);
    return 1;
  }
  SetDarkTheme(store.ui.darkTheme);
  // The loaded theme is written back to settings, so both agree from here on.
  settings.darkTheme = store.ui.darkTheme;
  ApplyTheme(nullptr);

  AppRun run(settings, store);
  run.Start(instance);
  qtApp->exec();
  // Shutdown runs once the Qt loop has returned, after the window closed.
  run.Shutdown();
  return 0;
}

}  // namespace morvanta
