#include "platform/environment.h"

#include <cstdlib>
#include <cstring>

#include "core/crypto.h"

namespace morvanta {

std::optional<std::string> TakeEnvironmentVariable(const char* name) {
  char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string out(value);
  // The text lives in the process's environment block (for inherited
  // variables, the block /proc/<pid>/environ shows); blank it before removal.
  SecureZero(value, std::strlen(value));
  unsetenv(name);
  return out;
}

}  // namespace morvanta
