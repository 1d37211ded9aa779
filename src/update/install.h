#pragma once
// Swapping the running executable for a verified download and starting the
// new version. Every file-system step is undone in reverse order when a later
// one fails, so the executable's path always holds a runnable program.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta {

// What installing touches outside the process; every operation returns 0 or
// an error number. The real one is MakeSystemInstall; tests use a fake.
class InstallSystem {
 public:
  virtual ~InstallSystem() = default;
  // Full path of the running executable; empty when unknown.
  virtual std::filesystem::path RunningExecutable() = 0;
  // Removing a file that is not there succeeds.
  virtual int RemoveFile(const std::filesystem::path& path) = 0;
  // Renames, replacing `to`.
  virtual int Rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Moves `from` over `to`, also across file systems, with the permission
  // bits of `modeOf`, on disk before it appears.
  virtual int MoveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to,
                            const std::filesystem::path& modeOf) = 0;
  // Gives up the single app instance so that the new version can take it.
  virtual void ReleaseInstance() = 0;
  // Takes the single app instance again after a failed start.
  virtual void ReclaimInstance() = 0;
  virtual int StartProcess(const std::filesystem::path& exe, const std::vector<std::string>& args) = 0;
};

// Why an install failed: the reason shown to the user and the error number.
struct InstallFailure {
  std::string reason;
  int error = 0;
};

// Renames the running executable to exe + ".old", moves `newFile` into its
// place, releases the instance and starts exe with "--updated" and the
// recorded arguments. std::nullopt once the new version runs; on failure
// everything is as before (the downloaded file may be back at `newFile`).
std::optional<InstallFailure> SwapAndRestart(InstallSystem& system, const std::filesystem::path& newFile,
                                             std::u16string_view restartArguments);

// The arguments recorded at start (each as a blank and the quoted argument)
// as a list again.
std::vector<std::string> SplitRestartArguments(std::u16string_view restartArguments);

// The real file system, process start and, through the two functions, the
// app's instance.
std::unique_ptr<InstallSystem> MakeSystemInstall(std::function<void()> releaseInstance,
                                                 std::function<void()> reclaimInstance);

}  // namespace morvanta
