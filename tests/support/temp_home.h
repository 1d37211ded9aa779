/*
 * Gives one test its own XDG config, data and runtime folders inside a fresh temporary directory
 * by setting the three environment variables for the whole process; the destructor deletes the
 * directory but leaves the variables as they are.
 */
#pragma once
// Points the user's XDG folders at a fresh temporary folder for one test.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace morvanta::testing {

class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mr-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of pattern.
    root_ = mkdtemp(pattern.data());
    for (const char* sub : {"config", "data", "runtime"}) std::filesystem::create_directory(root_ / sub);
    std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
  }
  ~TempHome() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path configFile() const { return root_ / "config" / "MorvantaRemote" / "config.json"; }
  // Another user's data folder (another key file).
  void SwitchDataHome(const std::string& name) {
    std::filesystem::create_directories(root_ / name);
    setenv("XDG_DATA_HOME", (root_ / name).c_str(), 1);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace morvanta::testing
