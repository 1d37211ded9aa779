#pragma once
// A private X server for a test: Xvfb with one screen, or Xorg with the dummy
// driver where a test needs two XRandR monitors. The display number is chosen
// by the server (-displayfd), so tests can run next to other X servers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace morvanta::testing {

class XServer {
 public:
  enum class Kind { Xvfb, XorgDummy };

  // Tries a few times: a display number can be taken by another test's
  // server between the choice and the first connection. Xvfb takes a colour
  // depth and further arguments (such as "-extension", "RANDR").
  XServer(Kind kind, int width, int height, int depth = 24, std::vector<std::string> extra = {})
      : depth_(depth), extra_(std::move(extra)) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      Start(kind, width, height);
      if (!display_.empty() && Run("xdpyinfo")) return;
      Stop();
    }
  }

  ~XServer() { Stop(); }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // Empty when the server did not come up.
  const std::string& Display() const { return display_; }

  // Runs a command (an X client such as xrandr) against this display.
  bool Run(const std::string& command) const {
    return std::system(("DISPLAY=" + display_ + " " + command + " >/dev/null 2>&1").c_str()) == 0;
  }

 private:
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    display_.clear();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    dir_.clear();
  }

  void Start(Kind kind, int width, int height) {
    std::vector<std::string> argv;
    if (kind == Kind::Xvfb) {
      argv = {"/usr/bin/Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0",
              std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth_)};
      argv.insert(argv.end(), extra_.begin(), extra_.end());
    } else {
      char dirTemplate[] = "/tmp/morvanta-xorg-XXXXXX";
      if (!mkdtemp(dirTemplate)) return;
      dir_ = dirTemplate;
      std::ofstream(dir_ / "dummy.conf") << "Section \"Device\"\n  Identifier \"dummy\"\n  Driver \"dummy\"\n"
                                            "  VideoRam 256000\nEndSection\n"
                                            "Section \"Monitor\"\n  Identifier \"monitor\"\n  HorizSync 5.0-1000.0\n"
                                            "  VertRefresh 5.0-200.0\nEndSection\n"
                                            "Section \"Screen\"\n  Identifier \"screen\"\n  Device \"dummy\"\n"
                                            "  Monitor \"monitor\"\n  DefaultDepth 24\n  SubSection \"Display\"\n"
                                            "    Depth 24\n    Virtual "
                                         << width << " " << height << "\n  EndSubSection\nEndSection\n";
      argv = {"/usr/lib/xorg/Xorg",  "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-config",
              (dir_ / "dummy.conf").string(), "-logfile", (dir_ / "xorg.log").string()};
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      if (read(fds[0], &c, 1) != 1) break;
      if (c == '\n') break;
      number.push_back(c);
    }
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }

  const int depth_;
  const std::vector<std::string> extra_;
  pid_t pid_ = -1;
  std::string display_;
  std::filesystem::path dir_;
};

}  // namespace morvanta::testing
