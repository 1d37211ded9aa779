/*
 * Connects the Updater to the running app. StartAppUpdater fills an UpdaterSetup: UI work goes
 * through the current main window, the install step can release the single app instance and claim
 * it back, and the update check reads over HTTPS and writes private files. It then starts the
 * updater and returns it to the caller, who owns it.
 */
#include "app/run/app_update.h"

#include <QTimer>

#include "app/ui/main_window.h"
#include "core/log.h"
#include "net/https_client.h"
#include "platform/update_files.h"
#include "platform/single_instance.h"

namespace morvanta {

namespace {

// The update check's input and output, bound to the real network and disk; each lambda only
// forwards to a net or platform function.
UpdateCheckIo RealUpdateCheckIo() {
  UpdateCheckIo io;
  io.httpsGet = [](const std::string& url, std::string& body, uint64_t maxBytes) {
    return HttpsGet(url, body, maxBytes);
  };
  io.downloadDir = [] {
    std::string error;
    std::filesystem::path dir = UpdateDownloadDir(error);
    // The empty path is still returned; only the log records why.
    if (dir.empty()) Log("[update] no folder for downloads: " + error);
    return dir;
  };
  io.writeFile = [](const std::filesystem::path& path, std::string_view data) { return WritePrivateFile(path, data); };
  return io;
}

}  // namespace

std::unique_ptr<Updater> StartAppUpdater(AppUpdateInputs inputs) {
  // The instance taken again after a failed start lives as long as the updater's hooks.
  auto reclaimed = std::make_shared<std::unique_ptr<AppInstance>>();
  AppInstance* instance = inputs.instance;
  // Releases any reclaimed instance first, then the one claimed at entry; the raw entry pointer
  // stays owned by the caller.
  auto release = [instance, reclaimed] {
    if (*reclaimed) (*reclaimed)->Release();
    if (instance) instance->Release();
  };
  auto reclaim = [reclaimed, show = inputs.showHandler] {
    InstanceClaim claim = ClaimAppInstance();
    // Any outcome other than Owner leaves the slot empty, so a later release has only the entry
    // instance to release.
    if (claim.outcome != InstanceOutcome::Owner) {
      Log("[update] could not take the app instance back" + (claim.error.empty() ? "" : ": " + claim.error));
      return;
    }
    // The show handler is set before the instance is stored, so the reclaimed instance answers
    // show requests with the same handler as the entry instance.
    claim.instance->SetShowHandler(show);
    *reclaimed = std::move(claim.instance);
  };

  UpdaterSetup setup;
  // The window argument is ignored; the hook returns whatever PostToMainWindow returns.
  setup.hooks.postToUi = [](std::function<void()> fn) {
    return PostToMainWindow([fn = std::move(fn)](KVXMain&) { fn(); });
  };
  setup.hooks.runLater = [](std::chrono::milliseconds delay, std::function<void()> fn) {
    // The window is the timer's context: it does not fire once the window is gone.
    if (KVXMain* window = CurrentMainWindow()) QTimer::singleShot(delay, window, std::move(fn));
  };
  setup.hooks.setStatus = [](const std::string& text) { SetStatus(text); };
  setup.hooks.incomingSession = std::move(inputs.incomingSession);
  setup.hooks.promptOpen = std::move(inputs.promptOpen);
  setup.hooks.outgoingViewerRunning = std::move(inputs.outgoingViewerRunning);
  // Does nothing when there is no main window.
  setup.hooks.closeApp = [] {
    if (KVXMain* window = CurrentMainWindow()) window->close();
  };
  setup.system = MakeSystemInstall(std::move(release), std::move(reclaim));
  setup.restartArguments = std::move(inputs.restartArguments);
  setup.site = ProductUpdateSite();
  setup.io = RealUpdateCheckIo();
  auto updater = std::make_unique<Updater>(std::move(setup));
  updater->Start();
  return updater;
}

}  // namespace morvanta
