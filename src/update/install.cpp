#include "update/install.h"

#include <cerrno>

#include "core/utf.h"
#include "platform/user_paths.h"
#include "platform/update_files.h"

namespace morvanta {

std::vector<std::string> SplitRestartArguments(std::u16string_view text) {
  std::vector<std::string> args;
  // Each argument is ` "text"`; an argument ends at a quote that is followed
  // by the end or by the next ` "`.
  while (text.size() >= 3 && text[0] == u' ' && text[1] == u'"') {
    text.remove_prefix(2);
    size_t end = 0;
    for (;; ++end) {
      end = text.find(u'"', end);
      if (end == std::u16string_view::npos) return args;  // unterminated: ignore the rest
      if (end + 1 == text.size() || text.substr(end + 1, 2) == u" \"") break;
    }
    args.push_back(Utf16ToUtf8(text.substr(0, end)));
    text.remove_prefix(end + 1);
  }
  return args;
}

std::optional<InstallFailure> SwapAndRestart(InstallSystem& system, const std::filesystem::path& newFile,
                                             std::u16string_view restartArguments) {
  const std::filesystem::path exe = system.RunningExecutable();
  if (exe.empty()) return InstallFailure{"could not rename the running exe", ENOENT};
  std::filesystem::path old = exe;
  old += ".old";

  system.RemoveFile(old);
  if (int e = system.Rename(exe, old)) return InstallFailure{"could not rename the running exe", e};
  if (int e = system.MoveIntoPlace(newFile, exe, old)) {
    system.Rename(old, exe);
    return InstallFailure{"could not move the new exe into place", e};
  }

  system.ReleaseInstance();
  std::vector<std::string> args{"--updated"};
  for (std::string& a : SplitRestartArguments(restartArguments)) args.push_back(std::move(a));
  int startError = system.StartProcess(exe, args);
  if (startError == 0) return std::nullopt;

  // Back in reverse order. When the new file cannot be moved aside, the old
  // one still replaces it; when the old one cannot come back, the new one
  // stays (or returns) under the executable's name, so the name never ends
  // up empty.
  const bool newMovedAside = system.Rename(exe, newFile) == 0;
  if (system.Rename(old, exe) != 0 && newMovedAside) system.Rename(newFile, exe);
  system.ReclaimInstance();
  return InstallFailure{"could not start the new version", startError};
}

namespace {

class SystemInstall final : public InstallSystem {
 public:
  SystemInstall(std::function<void()> release, std::function<void()> reclaim)
      : release_(std::move(release)), reclaim_(std::move(reclaim)) {}

  std::filesystem::path RunningExecutable() override { return ExecutablePath(); }
  int RemoveFile(const std::filesystem::path& path) override { return RemoveFileIfPresent(path); }
  int Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return RenameReplacing(from, to);
  }
  int MoveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to,
                    const std::filesystem::path& modeOf) override {
    return MoveExecutableIntoPlace(from, to, modeOf);
  }
  void ReleaseInstance() override {
    if (release_) release_();
  }
  void ReclaimInstance() override {
    if (reclaim_) reclaim_();
  }
  int StartProcess(const std::filesystem::path& exe, const std::vector<std::string>& args) override {
    return StartIndependentProcess(exe, args);
  }

 private:
  std::function<void()> release_;
  std::function<void()> reclaim_;
};

}  // namespace

std::unique_ptr<InstallSystem> MakeSystemInstall(std::function<void()> releaseInstance,
                                                 std::function<void()> reclaimInstance) {
  return std::make_unique<SystemInstall>(std::move(releaseInstance), std::move(reclaimInstance));
}

}  // namespace morvanta
