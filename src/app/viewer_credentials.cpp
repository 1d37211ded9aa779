/*
 * Takes the viewer's password and device secret out of the environment, bounded in length, and
 * wipes every temporary copy. Before the viewer runs, both secrets must be present and both IDs
 * valid.
 */
#include "app/viewer_credentials.h"

#include "core/crypto.h"
#include "core/peer_id.h"
#include "core/utf.h"
#include "platform/environment.h"

namespace morvanta {

namespace {

// The value when it fits `maxUnits` UTF-16 units, else empty.
std::string TakeBounded(const char* name, size_t maxUnits) {
  auto value = TakeEnvironmentVariable(name);
  if (!value) return {};
  std::u16string wide = Utf8ToUtf16(*value);
  std::string out;
  // The length is measured in UTF-16 units, so a character outside the basic plane counts twice; a
  // value over the limit gives an empty result.
  if (wide.size() <= maxUnits) out = Utf16ToUtf8(wide);
  SecureWipe(wide);
  SecureWipe(*value);
  return out;
}

}  // namespace

ViewerCredentials::~ViewerCredentials() {
  SecureWipe(password);
  SecureWipe(deviceSecret);
}

void TakeViewerCredentials(ViewerCredentials& out) {
  out.password = TakeBounded(kPasswordVariable, kMaxPasswordUnits);
  out.deviceSecret = TakeBounded(kSecretVariable, kMaxSecretUnits);
}

bool ViewerCredentialsComplete(const ViewerCredentials& credentials, const LaunchSettings& settings) {
  return !credentials.password.empty() && !credentials.deviceSecret.empty() && IsValidPeerId(settings.fromId) &&
         IsValidPeerId(settings.targetId);
}

}  // namespace morvanta
