#pragma once
// A private headless GNOME desktop for a test: its own session bus
// (dbus-daemon), PipeWire with its session manager, and mutter with virtual
// monitors and no X server. The test process itself is pointed at that bus
// and PipeWire (DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR), so start it
// before anything talks to the bus.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace morvanta::testing {

class GnomeDesktop {
 public:
  // Why the desktop cannot run here; empty when it can.
  static std::string Missing() {
    for (const char* tool : {"/usr/bin/mutter", "/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/dbus-daemon"}) {
      if (access(tool, X_OK) != 0) return std::string(tool) + " is not installed (scripts/install-deps installs it)";
    }
    return {};
  }

  // `monitors`: one "WxH" per virtual monitor. `logicalLayout`: monitors
  // are laid out in logical pixels (their size divided by their scale), as
  // with GNOME's fractional scaling; otherwise in physical pixels, mutter's
  // default.
  // `x11`: with XWayland (X clients then draw on the desktop too; see
  // XDisplay and XAuthority).
  explicit GnomeDesktop(const std::vector<std::string>& monitors, bool logicalLayout = false, bool x11 = false) {
    char dirTemplate[] = "/tmp/morvanta-gnome-XXXXXX";
    if (!mkdtemp(dirTemplate)) return;
    dir_ = dirTemplate;
    // mutter's settings from a file of this desktop, not the user's.
    std::filesystem::create_directories(dir_ / "config/glib-2.0/settings");
    std::ofstream(dir_ / "config/glib-2.0/settings/keyfile")
        << "[org/gnome/mutter]\nexperimental-features="
        << (logicalLayout ? "['scale-monitor-framebuffer']" : "@as []") << "\n"
        << "[org/gnome/desktop/input-sources]\nsources=[('xkb', 'us')]\n";
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    const std::string bus = "unix:path=" + (dir_ / "bus").string();
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    unsetenv("DISPLAY");
    Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus});
    if (!WaitFor(dir_ / "bus")) return;
    Spawn({"pipewire"});
    if (!WaitFor(dir_ / "pipewire-0")) return;
    Spawn({"wireplumber"});
    std::vector<std::string> mutter = {"mutter", "--headless", "--wayland"};
    if (!x11) mutter.push_back("--no-x11");
    for (const std::string& m : monitors) {
      mutter.push_back("--virtual-monitor");
      mutter.push_back(m);
    }
    Spawn(mutter);
    started_ = WaitFor(dir_ / "wayland-0");
    if (started_ && x11) started_ = FindXDisplay();
  }

  ~GnomeDesktop() {
    // Last started, first stopped: mutter before PipeWire before the bus.
    for (auto pid = pids_.rbegin(); pid != pids_.rend(); ++pid) {
      kill(*pid, SIGTERM);
      for (int i = 0; i < 50 && waitpid(*pid, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (waitpid(*pid, nullptr, WNOHANG) == 0) {
        kill(*pid, SIGKILL);
        waitpid(*pid, nullptr, 0);
      }
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  GnomeDesktop(const GnomeDesktop&) = delete;
  GnomeDesktop& operator=(const GnomeDesktop&) = delete;

  bool Started() const { return started_; }
  const std::string& XDisplay() const { return xDisplay_; }
  const std::string& XAuthority() const { return xAuthority_; }

  // Runs a command on this desktop's bus (such as gdbus); true when it
  // succeeds.
  bool Run(const std::string& command) const { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  const std::filesystem::path& Dir() const { return dir_; }

  // Starts a program on this desktop, its output in Dir()/<name>.log; it is
  // stopped with the desktop, before it.
  void Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_ / (std::filesystem::path(args[0]).filename().string() + ".log")).string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) pids_.push_back(pid);
    posix_spawn_file_actions_destroy(&actions);
  }

 private:
  // mutter names its XWayland display in its log and writes the authority
  // file into the runtime folder.
  bool FindXDisplay() {
    const std::string marker = "Using public X11 display ";
    for (int i = 0; i < 200 && (xDisplay_.empty() || xAuthority_.empty()); ++i) {
      std::ifstream log(dir_ / "mutter.log");
      for (std::string line; std::getline(log, line);) {
        if (auto at = line.find(marker); at != std::string::npos) {
          xDisplay_ = line.substr(at + marker.size());
          xDisplay_ = xDisplay_.substr(0, xDisplay_.find_first_of(", "));
        }
      }
      for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        if (entry.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0) xAuthority_ = entry.path();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !xDisplay_.empty() && !xAuthority_.empty();
  }

  static bool WaitFor(const std::filesystem::path& path) {
    for (int i = 0; i < 200; ++i) {
      if (std::filesystem::exists(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::filesystem::path dir_;
  std::vector<pid_t> pids_;
  bool started_ = false;
  std::string xDisplay_;
  std::string xAuthority_;
};

}  // namespace morvanta::testing
