#pragma once
#include <functional>
#include <string>

#include "app/launch_settings.h"

namespace morvanta {

class AppInstance;

// What each role runs once the entry has done its part. The executable passes
// the real app run and viewer machinery; keeping them out of the entry keeps
// the entry's library small for its tests.
struct RoleRunners {
  // After the single-instance claim and the banner; returns the exit code.
  std::function<int(LaunchSettings& settings, AppInstance* instance)> app;
  // After the credentials were taken and the key derived; takes over (and
  // wipes) the secret and the key; prints `banner`; returns the exit code.
  std::function<int(const LaunchSettings& settings, std::string deviceSecret, std::string viewerKey,
                    const std::string& banner)>
      viewer;
};

// The process entry of morvanta-remote: parses the options, picks the role and
// returns the process exit code.
int RunProcess(int argc, char** argv, const RoleRunners& runners = {});

}  // namespace morvanta
