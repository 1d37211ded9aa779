#include "app/entry.h"

#include <cstdio>
#include <string>
#include <vector>

#include "app/error_box.h"
#include "app/old_executable.h"
#include "app/options.h"
#include "app/viewer_credentials.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/product.h"
#include "platform/single_instance.h"
#include "session/password.h"

namespace morvanta {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// --updated: the new version waits up to 150 × 100 ms for the old app to go.
constexpr int kUpdatedRetries = 150;

void WriteStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool SignallingUrlIsSecure() {
  // rfind at position 0 is a prefix test.
  if (SignallingBaseUrl().rfind("wss://", 0) == 0) return true;
  WriteStderr("signaling must use wss://\n");
  return false;
}

int RunAppRole(LaunchSettings& settings, const RoleRunners& runners) {
  InstanceWait wait;
  // After a self-update the claim is tried 1 + 150 times, which at 100 ms each gives the old app
  // about 15 s to exit.
  if (settings.updated) wait.attempts = 1 + kUpdatedRetries;
  InstanceClaim claim = ClaimAppInstance(wait);
  if (claim.outcome == InstanceOutcome::HandedOver) return kExitOk;
  if (claim.outcome == InstanceOutcome::Unavailable) {
    // An unavailable check is only logged, and the app runs on without the claim.
    Log("[app] single-instance check unavailable: " + claim.error);
  }
  StartOldExecutableCleanup();
  if (!SignallingUrlIsSecure()) return kExitUsage;

  Log(std::string(kProductName) + " " + kProductVersion + " (app)");
  if (runners.app) return runners.app(settings, claim.instance.get());
  Log("[app] start-up complete; no app run in this build");
  return kExitOk;
}

int RunViewerRole(LaunchSettings& settings, const ParsedCommandLine& parsed, const RoleRunners& runners) {
  if (!SignallingUrlIsSecure()) return kExitUsage;

  ViewerCredentials credentials;
  TakeViewerCredentials(credentials);
  // The viewer needs credentials passed by the app; credentials that are not complete end it with
  // the usage code.
  if (!ViewerCredentialsComplete(credentials, settings)) {
    WriteStderr("viewer must be started from the Morvanta Remote app\n");
    return kExitUsage;
  }
  // The password only serves to derive a key bound to the target ID and is wiped right after.
  std::string viewerKey = DerivePasswordKey(credentials.password, settings.targetId);
  SecureWipe(credentials.password);

  if (parsed.notifyInvalid) {
    Log("[viewer] --notify value is not a valid decimal number; no status reports will be sent");
  }

  std::string banner = std::string(kProductName) + " " + kProductVersion + " VIEWER -> " + settings.targetId;
  if (settings.forceRelay) banner += " [force relay]";
  if (runners.viewer) {
    // Moving may leave contents behind in the source, so it is wiped as well.
    std::string secret = std::move(credentials.deviceSecret);
    SecureWipe(credentials.deviceSecret);
    return runners.viewer(settings, std::move(secret), std::move(viewerKey), banner);
  }
  Log(banner);
  Log("[viewer] start-up complete; no viewer machinery in this build");
  SecureWipe(viewerKey);
  // Unlike the app role, a viewer without machinery exits with failure.
  return kExitFailure;
}

}  // namespace

int RunProcess(int argc, char** argv, const RoleRunners& runners) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParsedCommandLine parsed = ParseCommandLine(args);
  if (!parsed.ok) {
    const std::string text = "Unknown option: " + parsed.unknownOption;
    WriteStderr(text + "\n");
    ShowStartupErrorBox(text);
    return kExitUsage;
  }
  MakeStdoutUnbuffered();
  if (parsed.settings.targetId.empty()) return RunAppRole(parsed.settings, runners);
  return RunViewerRole(parsed.settings, parsed, runners);
}

}  // namespace morvanta
