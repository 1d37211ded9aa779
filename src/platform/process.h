#pragma once
// Starting a child process with a few extra environment variables that only
// the child sees, and noticing when it has ended.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvanta {

class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(int pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool running() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // The exit code once the process has ended (without waiting), else nullopt.
  // A process ended by a signal reports 128 + the signal number.
  std::optional<int> PollExit();

 private:
  int pid_ = 0;
};

// Starts `exe` with `args` (no shell is involved). `extraEnv` is added to a
// copy of this process's environment for the child only; this process's own
// environment never holds those values.
std::optional<ChildProcess> StartChildProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                              const std::vector<std::pair<std::string, std::string>>& extraEnv,
                                              std::string& error);

// Starts another process of this program from the very file this one runs,
// even where a newer file has replaced it on disk since (a package upgrade),
// so that the two always are the same version. Its first argument names the
// program's path as before.
std::optional<ChildProcess> StartThisProgram(const std::vector<std::string>& args,
                                             const std::vector<std::pair<std::string, std::string>>& extraEnv,
                                             std::string& error);

}  // namespace morvanta
