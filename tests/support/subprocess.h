#pragma once
// Runs a program as a child process with a chosen environment and collects
// its exit code and output, for tests that need a real second process.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvanta::testing {

struct ProcessResult {
  int exitCode = -1;  // -1 when it had to be killed or did not start
  bool timedOut = false;
  std::string out;
  std::string err;
};

// The current environment with `set` applied; names mapped to std::nullopt are removed.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::optional<std::string>>& set);

class Subprocess {
 public:
  Subprocess(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~Subprocess();  // kills the child if it still runs
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // Waits for the child (reading its output meanwhile); kills it after `timeout`.
  ProcessResult Wait(std::chrono::milliseconds timeout);

 private:
  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
};

// Starts, waits and collects in one call.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace morvanta::testing
