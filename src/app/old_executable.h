#pragma once
// Removal of the executable a self-update left behind (<path>.old); it may
// still be in use for a while after the old version exited.
#include <chrono>
#include <filesystem>

namespace morvanta {

// Tries up to `attempts` times, pausing between tries, until the file is gone.
// True when it no longer exists.
bool RemoveLeftoverFile(const std::filesystem::path& path, int attempts, std::chrono::milliseconds pause);

// Starts a detached thread that removes the running executable's ".old" file
// (30 attempts, one second apart). Failure is silent: the next start tries again.
void StartOldExecutableCleanup();

}  // namespace morvanta
