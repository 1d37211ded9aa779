/*
 * Each getter reads its environment variable and falls back to the compiled constant; a variable
 * set to the empty string counts as unset.
 */
#include "core/product.h"

#include <cstdlib>

namespace morvanta {

namespace {
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (v && *v) return v;
  return fallback;
}
}  // namespace

std::string SignallingBaseUrl() { return EnvOr("MORVANTA_SERVER", kSignallingBaseUrl); }
std::string WebSiteBaseUrl() { return EnvOr("MORVANTA_UPDATE_BASE", kWebSiteBaseUrl); }
std::string ExtraCaFile() { return EnvOr("MORVANTA_CA_FILE", ""); }

}  // namespace morvanta
