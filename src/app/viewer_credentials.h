#pragma once
// The secrets the app hands a viewer it starts: the partner password and the
// app's device secret travel in KVX_PW and KVX_SEC, never on the command line.
#include <string>

#include "app/launch_settings.h"

namespace morvanta {

inline constexpr char kPasswordVariable[] = "KVX_PW";
inline constexpr char kSecretVariable[] = "KVX_SEC";
// Longest values taken, in UTF-16 units; a longer value counts as absent.
inline constexpr size_t kMaxPasswordUnits = 255;
inline constexpr size_t kMaxSecretUnits = 127;

struct ViewerCredentials {
  std::string password;      // UTF-8; wiped once the key is derived
  std::string deviceSecret;  // UTF-8
  ViewerCredentials() = default;
  ViewerCredentials(const ViewerCredentials&) = delete;
  ViewerCredentials& operator=(const ViewerCredentials&) = delete;
  ~ViewerCredentials();
};

// Reads both variables and removes them from the environment, so that
// nothing this process starts later inherits them.
void TakeViewerCredentials(ViewerCredentials& out);

// The viewer runs only with a password, a secret, and nine-digit own and
// partner IDs.
bool ViewerCredentialsComplete(const ViewerCredentials& credentials, const LaunchSettings& settings);

}  // namespace morvanta
