/*
 * Starts a child with posix_spawn, with its standard output and error redirected into two pipes.
 * Wait polls both pipes until each reaches end of file or the deadline passes, then reaps the
 * child. If the constructor fails at any step, pid_ stays -1, and Wait returns the default result
 * with exit code -1. The destructor kills and reaps a child that Wait did not reap.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace morvanta::testing {

// Keeps every current entry whose name is not in `set`, then appends the entries of `set` that
// have a value. For example, {HOME: nullopt, LANG: "C"} drops HOME and any LANG, and adds LANG=C
// at the end.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::optional<std::string>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (set.count(name) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : set) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

Subprocess::Subprocess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int out[2], err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 copies made on 1 and 2 do
  // not carry that flag, so they survive the exec.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // args[0] is taken as a path, with no PATH search. On failure pid_ stays -1, but the read ends
  // are still stored, so the destructor closes them.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write ends; otherwise the reads never see end of file and Wait runs
  // until the timeout.
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
}

Subprocess::~Subprocess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

ProcessResult Subprocess::Wait(std::chrono::milliseconds timeout) {
  ProcessResult r;
  if (pid_ <= 0) return r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      break;
    }
    // A negative fd makes poll ignore the entry of a pipe that has already closed.
    pollfd fds[2] = {{outOpen ? outFd_ : -1, POLLIN, 0}, {errOpen ? errFd_ : -1, POLLIN, 0}};
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A timeout or any other poll failure returns to the loop top, which rechecks the deadline.
    if (n <= 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      // End of file or a read error both mark that stream closed.
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  // The kill comes before waitpid so that reaping a child still running past the deadline cannot
  // block.
  if (r.timedOut) kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // exitCode stays -1 after a timeout or when a signal ended the child.
  if (!r.timedOut && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  return r;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout) {
  Subprocess p(argv, env);
  return p.Wait(timeout);
}

}  // namespace morvanta::testing
