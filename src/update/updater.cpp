/*
 * Drives the periodic check and the later install on the UI thread. The shared busy flag keeps a
 * second check from starting while one runs or a download waits; it is cleared when a check ends
 * without a download or an install fails. Timers and posted results reach the object through a
 * weak pointer to a shared Updater*, which the destructor nulls.
 */
#include "update/updater.h"

#include <thread>

#include "core/log.h"

namespace morvanta {

void RunDetached(std::function<void()> work) { std::thread(std::move(work)).detach(); }

Updater::Updater(UpdaterSetup setup)
    : setup_(std::move(setup)),
      updateBusy_(std::make_shared<std::atomic<bool>>(false)),
      self_(std::make_shared<Updater*>(this)) {
  // Without a runner from the setup, checks go to a detached thread.
  if (!setup_.runCheck) setup_.runCheck = RunDetached;
}

Updater::~Updater() { *self_ = nullptr; }

void Updater::Start() {
  setup_.hooks.runLater(kFirstUpdateCheckDelay, [self = std::weak_ptr<Updater*>(self_)] {
    if (auto s = self.lock(); s && *s) (*s)->OnCheckTimer();
  });
}

void Updater::OnCheckTimer() {
  bool expected = false;
  // The exchange sets the flag only when it was clear, so two timer expiries cannot start two
  // checks.
  if (pendingUpdatePath_.empty() && updateBusy_->compare_exchange_strong(expected, true)) StartCheck();
  // Re-armed on every expiry, also when no check started.
  setup_.hooks.runLater(kUpdateCheckInterval, [self = std::weak_ptr<Updater*>(self_)] {
    if (auto s = self.lock(); s && *s) (*s)->OnCheckTimer();
  });
}

void Updater::StartCheck() {
  // The closure copies everything it needs, so the thread never touches the Updater itself.
  setup_.runCheck([site = setup_.site, io = setup_.io, post = setup_.hooks.postToUi, busy = updateBusy_,
                   self = std::weak_ptr<Updater*>(self_)] {
    UpdateResult result = CheckForUpdate(site, io);
    // The UI thread owns the result from here; when it cannot take it, the
    // check simply ends and the next one may run.
    bool posted = post([self, busy, result]() mutable {
      auto s = self.lock();
      if (s && *s) {
        (*s)->OnUpdateResult(std::move(result));
      } else {
        // The updater is gone; clearing the shared flag is all that is left to do.
        busy->store(false);
      }
    });
    if (!posted) busy->store(false);
  });
}

bool Updater::IsIdle() const {
  return !setup_.hooks.incomingSession() && !setup_.hooks.promptOpen() && !setup_.hooks.outgoingViewerRunning();
}

void Updater::OnUpdateResult(UpdateResult result) {
  if (!result.file.empty()) {
    pendingUpdatePath_ = std::move(result.file);
    pendingUpdateVersion_ = result.version;
    Log("[update] " + result.version + " verified, restarting when idle");
    if (!IsIdle()) setup_.hooks.setStatus("Update " + result.version + " ready - installs after this session");
    return;  // updateBusy stays set: no further checks
  }
  updateBusy_->store(false);
  if (result.availableOnly) {
    if (!setup_.hooks.incomingSession())
      setup_.hooks.setStatus("Version " + result.version + " is available from your package manager");
    return;
  }
  if (result.error.empty()) return;
  Log("[update] " + result.error);
  if (!setup_.hooks.incomingSession()) setup_.hooks.setStatus(result.error);
}

bool Updater::OnSecondTick() {
  if (pendingUpdatePath_.empty() || !IsIdle()) return false;
  InstallUpdate();
  return true;
}

void Updater::InstallUpdate() {
  const std::filesystem::path newFile = std::move(pendingUpdatePath_);
  // A moved-from path is valid but unspecified; clearing it makes sure OnSecondTick sees no
  // waiting update.
  pendingUpdatePath_.clear();
  auto failure = SwapAndRestart(*setup_.system, newFile, setup_.restartArguments);
  if (!failure) {
    Log("[update] restarting into " + pendingUpdateVersion_);
    setup_.hooks.closeApp();
    return;
  }
  Log("[update] " + failure->reason + " (error " + std::to_string(failure->error) + ")");
  setup_.hooks.setStatus("Update " + pendingUpdateVersion_ + " failed: " + failure->reason);
  // After a failed swap the download is deleted and the flag cleared, so the next timer expiry
  // checks and downloads again.
  setup_.system->RemoveFile(newFile);
  updateBusy_->store(false);
}

}  // namespace morvanta
