#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string_view>

#include "core/crypto.h"

extern char** environ;

namespace morvanta {

namespace {

// The child gets our standard descriptors and nothing else: sockets and files
// of the app (signalling, WebRTC) must not stay open in it, whether or not
// they were opened close-on-exec. Returns 0 or an errno value.
int SpawnWithStandardDescriptorsOnly(const std::string& exe, char* const* argv, char* const* envp, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  int rc = ::posix_spawn_file_actions_init(&actions);
  if (rc != 0) return rc;
  rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) pid_ = std::exchange(other.pid_, 0);
  return *this;
}

ChildProcess::~ChildProcess() {
  // A child that is still running keeps running; reap it later if it has ended.
  if (pid_ > 0) PollExit();
}

std::optional<int> ChildProcess::PollExit() {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return std::nullopt;
  pid_ = 0;
  if (r < 0) return 1;  // not our child any more; count as a failure
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

namespace {

std::optional<ChildProcess> Start(const std::string& file, std::string argv0, const std::vector<std::string>& args,
                                  const std::vector<std::pair<std::string, std::string>>& extraEnv,
                                  std::string& error) {
  std::vector<std::string> envStrings;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : extraEnv)
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
        replaced = true;
    if (!replaced) envStrings.emplace_back(entry);
  }
  for (const auto& [name, value] : extraEnv) envStrings.push_back(name + "=" + value);

  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings;
  argStrings.push_back(std::move(argv0));
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = SpawnWithStandardDescriptorsOnly(file, argv.data(), envp.data(), pid);
  // The copies of the secrets are wiped whether the start worked or not.
  for (size_t i = envStrings.size() - extraEnv.size(); i < envStrings.size(); ++i) SecureWipe(envStrings[i]);
  if (rc != 0) {
    error = std::strerror(rc);
    return std::nullopt;
  }
  return ChildProcess(pid);
}

}  // namespace

std::optional<ChildProcess> StartChildProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                              const std::vector<std::pair<std::string, std::string>>& extraEnv,
                                              std::string& error) {
  return Start(exe.string(), exe.string(), args, extraEnv, error);
}

std::optional<ChildProcess> StartThisProgram(const std::vector<std::string>& args,
                                             const std::vector<std::pair<std::string, std::string>>& extraEnv,
                                             std::string& error) {
  // The kernel keeps the running file reachable through /proc/self/exe after
  // it is replaced or removed; its name then reads "... (deleted)".
  std::error_code ec;
  std::string name = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  if (ec || name.empty()) name = "morvanta-remote";
  return Start("/proc/self/exe", std::move(name), args, extraEnv, error);
}

}  // namespace morvanta
