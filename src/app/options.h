#pragma once
// The command line of morvanta-remote, parsed without side effects.
#include <string>
#include <vector>

#include "app/launch_settings.h"

namespace morvanta {

struct ParsedCommandLine {
  bool ok = true;
  std::string unknownOption;      // set when !ok: the first argument that matched no option
  bool notifyInvalid = false;     // the last --notify value was not a decimal number in range
  LaunchSettings settings;
};

// `args` are the arguments after the program name. Options are compared byte
// for byte; a value option takes the next argument, or an empty value when
// it is the last one.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

}  // namespace morvanta
