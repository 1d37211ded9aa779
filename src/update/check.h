#pragma once
// One update check: fetch the manifest, compare versions, download the new
// executable, verify it and store it in the user's temporary folder. Runs on
// its own thread and touches no UI state; its only output is the result.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "update/signature.h"

namespace morvanta {

// The download cap for a new executable (100 MiB).
inline constexpr uint64_t kUpdateMaxBytes = 104857600;
// A new executable is at least this large.
inline constexpr size_t kUpdateMinBytes = 65536;

// What a check hands to the UI thread.
struct UpdateResult {
  std::string error;           // shown to the user when not empty
  std::string version;
  std::filesystem::path file;  // the verified download; empty unless one is ready
  // A newer version exists but this build does not install it (the package
  // manager does); nothing was downloaded.
  bool availableOnly = false;
};

// Where to look and what to trust.
struct UpdateSite {
  std::string baseUrl;         // the web site, https://host[:port]
  UpdateKeySetting key;        // the manifest's signing key, when configured
  std::string runningVersion;  // this program's version
  // False in packaged builds: the check stops at telling that a newer
  // version exists and never downloads or replaces the executable.
  bool installs = true;
};

// What a check reaches outside the process (the app passes the real HTTPS
// client and files; tests pass fakes).
struct UpdateCheckIo {
  // HttpsGet: status, -1 over the cap, 0 when no answer came.
  std::function<int(const std::string& url, std::string& body, uint64_t maxBytes)> httpsGet;
  // The folder downloads are stored in; empty when there is none.
  std::function<std::filesystem::path()> downloadDir;
  // Writes the download; 0 or an error number.
  std::function<int(const std::filesystem::path& path, std::string_view data)> writeFile;
};

// The site of this program: WebSiteBaseUrl(), ConfiguredUpdateKey(), the
// product version, and whether this build installs updates itself.
UpdateSite ProductUpdateSite();

// Runs the check and logs each outcome with "[update]".
UpdateResult CheckForUpdate(const UpdateSite& site, const UpdateCheckIo& io);

// The magic number an executable of this platform starts with.
bool LooksLikeExecutable(std::string_view body);

}  // namespace morvanta
