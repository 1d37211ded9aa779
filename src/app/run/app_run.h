#pragma once
#include "app/launch_settings.h"

namespace morvanta {

class AppInstance;

// The app role after the single-instance check: identity (registering on the
// first start), password, main window, signalling connection with reconnects,
// incoming sessions and outgoing viewers, until the main window closes.
// Returns the process exit code (1 when no ID could be obtained).
int RunApp(LaunchSettings& settings, AppInstance* instance);

}  // namespace morvanta
