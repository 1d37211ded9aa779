#pragma once
// What the command line says about this process. Written by the entry before
// any other thread starts and read-only afterwards (darkTheme excepted, which
// the app's UI thread changes when the theme is switched).
#include <cstdint>
#include <string>

namespace morvanta {

struct LaunchSettings {
  std::string targetId;      // --connect / --id: the partner's ID; non-empty selects the viewer
  std::string fromId;        // --from: the app's own ID
  uint64_t notifyWindow = 0; // --notify: the app that receives the viewer's status reports (0: none)
  bool forceRelay = false;   // --relay
  bool viewOnly = false;     // --viewonly
  bool darkTheme = true;     // --dark / --light
  bool actualSize = false;   // --scale actual
  bool updated = false;      // --updated: started by the self-update
  // Every argument but --updated, each as a blank and the quoted argument;
  // passed on when the self-update restarts the app.
  std::u16string restartArguments;
};

}  // namespace morvanta
