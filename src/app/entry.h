#pragma once

namespace morvanta {

// The process entry of morvanta-remote: parses the options, picks the role and
// returns the process exit code.
int RunProcess(int argc, char** argv);

}  // namespace morvanta
