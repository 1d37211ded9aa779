#pragma once
// Secrets handed to a child process through its environment.
#include <optional>
#include <string>

namespace morvanta {

// Returns the variable's value (UTF-8) and removes it from this process's
// environment, overwriting the stored text first so that neither processes
// started later nor readers of this process's initial environment see it.
std::optional<std::string> TakeEnvironmentVariable(const char* name);

}  // namespace morvanta
