#pragma once
// Connects the self-update to the app: the main window's status line, timers
// and closing, the idle test's inputs and the single app instance.
#include <functional>
#include <memory>
#include <string>

#include "update/updater.h"

namespace morvanta {

class AppInstance;

struct AppUpdateInputs {
  std::function<bool()> incomingSession;
  std::function<bool()> promptOpen;
  std::function<bool()> outgoingViewerRunning;
  // The instance the entry claimed (may be null); released for the new
  // version and claimed anew, with `showHandler`, when its start fails.
  AppInstance* instance = nullptr;
  std::function<void()> showHandler;
  std::u16string restartArguments;
};

// Creates the updater for the current main window and arms its first check.
std::unique_ptr<Updater> StartAppUpdater(AppUpdateInputs inputs);

}  // namespace morvanta
