#include "app/entry.h"

#include <string>

#include "core/log.h"
#include "core/product.h"

namespace morvanta {

int RunProcess(int, char**) {
  MakeStdoutUnbuffered();
  Log(std::string(kProductName) + " " + kProductVersion + " (app)");
  return 0;
}

}  // namespace morvanta
