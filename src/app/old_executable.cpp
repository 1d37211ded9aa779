/*
 * Removes the .old file a self-update leaves beside the executable, retrying on a detached thread
 * because the file may still be in use for a while.
 */
#include "app/old_executable.h"

#include <system_error>
#include <thread>

#include "platform/user_paths.h"

namespace morvanta {

bool RemoveLeftoverFile(const std::filesystem::path& path, int attempts, std::chrono::milliseconds pause) {
  for (int i = 0; i < attempts; ++i) {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(path, ec);
    // symlink_status does not follow links, so a link is removed itself; a path that no longer
    // exists counts as success.
    if (ec || !std::filesystem::exists(status)) return true;
    if (std::filesystem::remove(path, ec) && !ec) return true;
    if (i + 1 < attempts) std::this_thread::sleep_for(pause);
  }
  return false;
}

void StartOldExecutableCleanup() {
  std::filesystem::path exe = ExecutablePath();
  if (exe.empty()) return;
  std::filesystem::path old = exe;
  old += ".old";
  std::thread([old] { RemoveLeftoverFile(old, 30, std::chrono::seconds(1)); }).detach();
}

}  // namespace morvanta
