#pragma once
// The app's self-update: a check 20 s after the main window appears and
// every 4 hours after that, the verified download waiting until the PC is
// idle, then the swap and the restart. Lives on the UI thread; the check runs
// on a detached thread whose only output is the result it posts back.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "update/check.h"
#include "update/install.h"

namespace morvanta {

inline constexpr std::chrono::milliseconds kFirstUpdateCheckDelay{20000};
inline constexpr std::chrono::milliseconds kUpdateCheckInterval{14400000};

// What the updater needs from the app. Every hook but postToUi is called on
// the UI thread.
struct UpdaterHooks {
  // Queues `fn` to run on the UI thread; false when that is no longer
  // possible (the main window is gone). Any thread.
  std::function<bool(std::function<void()> fn)> postToUi;
  // Runs `fn` once on the UI thread after `delay`.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> runLater;
  std::function<void(const std::string& text)> setStatus;
  // What IsIdle looks at: an incoming session, an open incoming-connection
  // prompt, a running outgoing viewer.
  std::function<bool()> incomingSession;
  std::function<bool()> promptOpen;
  std::function<bool()> outgoingViewerRunning;
  // Closes the main window, which ends the app (after a successful restart).
  std::function<void()> closeApp;
};

struct UpdaterSetup {
  UpdaterHooks hooks;
  std::unique_ptr<InstallSystem> system;
  std::u16string restartArguments;
  UpdateSite site;
  UpdateCheckIo io;
  // Where checks run; a detached thread unless a test runs them itself.
  std::function<void(std::function<void()> work)> runCheck;
};

class Updater {
 public:
  explicit Updater(UpdaterSetup setup);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Arms the first check.
  void Start();
  // The check timer expired: starts a check unless one runs or an update
  // waits, and arms the next one in 4 hours.
  void OnCheckTimer();
  // The main window's one-second tick: installs a waiting update when the PC
  // is idle. True when it tried (the rest of the tick is skipped then).
  bool OnSecondTick();
  // A check's result arrived on the UI thread.
  void OnUpdateResult(UpdateResult result);
  // No incoming session, no prompt, no outgoing viewer.
  bool IsIdle() const;

  bool busy() const { return updateBusy_->load(); }
  const std::filesystem::path& pendingUpdatePath() const { return pendingUpdatePath_; }

 private:
  void StartCheck();
  void InstallUpdate();

  UpdaterSetup setup_;
  // Shared with the check thread, which may outlive this object.
  std::shared_ptr<std::atomic<bool>> updateBusy_;
  // Posted results find the updater only while it lives.
  std::shared_ptr<Updater*> self_;
  std::filesystem::path pendingUpdatePath_;
  std::string pendingUpdateVersion_;
};

// Runs `work` on a detached thread.
void RunDetached(std::function<void()> work);

}  // namespace morvanta
