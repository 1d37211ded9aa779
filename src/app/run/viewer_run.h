#pragma once
#include <string>

#include "app/launch_settings.h"

namespace morvanta {

// The viewer role after its credentials were taken and its key derived:
// signalling socket, window, session, then the bounded shutdown. Takes over
// (and wipes) `deviceSecret` and `viewerKey`. Returns the process exit code.
int RunViewer(const LaunchSettings& settings, std::string deviceSecret, std::string viewerKey,
              const std::string& banner);

}  // namespace morvanta
