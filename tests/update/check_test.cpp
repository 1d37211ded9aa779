/*
 * Tests CheckForUpdate against a fake web site: a map from URL to status and body answers the
 * HTTPS getter, which records each URL with its size cap, and downloads land in the test's
 * temporary home. Each test fills the site, runs Check(), then compares the logged text, the
 * UpdateResult, the requests made and the files left behind. Flags make the fake file writer fail
 * or drop the first byte it is given.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "core/crypto.h"
#include "core/hex.h"
#include "core/json.h"
#include "support/log_capture.h"
#include "temp_home.h"
#include "update/check.h"

namespace morvanta {
namespace {

constexpr char kSite[] = "https://updates.example";
constexpr char kManifestUrl[] = "https://updates.example/tools/remote/version.json";
constexpr char kDownloadUrl[] = "https://updates.example/tools/remote/MorvantaRemote-0.7.5";

// A body that starts with the ELF magic and pads to size with bytes from position times 31; the
// default 70000 bytes passes the size test that the 1000 and 65535 byte cases below fail.
std::string Executable(size_t size = 70000) {
  std::string body = std::string("\x7f" "ELF", 4);
  while (body.size() < size) body.push_back(static_cast<char>(body.size() * 31));
  return body;
}

std::string HashOf(const std::string& data) {
  auto d = Sha256Of(data);
  return ToHex(std::span<const uint8_t>(d->data(), d->size()));
}

// A manifest pointing at kDownloadUrl with the hash of body; version lets a case equal or trail
// the running 0.7.4.
std::string ManifestFor(const std::string& body, const std::string& version = "0.7.5") {
  return Json{{"version", version}, {"url", kDownloadUrl}, {"sha256", HashOf(body)}}.dump();
}

struct Answer {
  int status;
  std::string body;
};

// The web site and the download folder of one check.
class CheckTest : public ::testing::Test {
 protected:
  UpdateCheckIo Io() {
    UpdateCheckIo io;
    // Unknown URLs answer 404; the cap is recorded so tests can tell the 65536 byte manifest fetch
    // from the 104857600 byte (100 MiB) download.
    io.httpsGet = [this](const std::string& url, std::string& body, uint64_t cap) {
      requests.push_back(url + " cap " + std::to_string(cap));
      auto it = site.find(url);
      if (it == site.end()) return 404;
      body = it->second.body;
      return it->second.status;
    };
    io.downloadDir = [this] { return home.root(); };
    io.writeFile = [this](const std::filesystem::path& path, std::string_view data) {
      if (writeFails) return 28;  // ENOSPC
      // Dropping the first byte makes the file on disk differ from the download, and the expected
      // SHA-256 mismatch shows the stored file is what gets hashed.
      std::ofstream(path, std::ios::binary) << (corruptOnDisk ? std::string(data.substr(1)) : std::string(data));
      return 0;
    };
    return io;
  }

  // Runs the check and returns what it logged.
  std::string Check() {
    // 0.7.4 is the running version, which the up-to-date log lines quote.
    UpdateSite s{kSite, {}, "0.7.4"};
    s.installs = installs;
    morvanta::testing::LogCapture log;
    result = CheckForUpdate(s, Io());
    return log.Text();
  }

  std::vector<std::string> FilesKept() {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(home.root()))
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    return names;
  }

  testing::TempHome home;
  std::map<std::string, Answer> site;
  std::vector<std::string> requests;
  bool writeFails = false;
  bool corruptOnDisk = false;
  bool installs = true;
  UpdateResult result;
};

TEST_F(CheckTest, NothingToDoIsOnlyLogged) {
  struct Case {
    const char* what;
    Answer manifest;
    const char* log;
  } cases[] = {
      {"no manifest", {404, "not found"}, "[update] no manifest (HTTP 404)\n"},
      {"no answer", {0, ""}, "[update] no manifest (HTTP 0)\n"},
      {"manifest over its cap", {-1, ""}, "[update] no manifest (HTTP -1)\n"},
      {"not JSON", {200, "<html>"}, "[update] no manifest (HTTP 200)\n"},
      {"JSON but no object", {200, "[\"0.7.5\"]"}, "[update] no manifest (HTTP 200)\n"},
      {"broken rules", {200, R"({"version":"0.7.5","url":"https://elsewhere.example/x","sha256":""})"},
       "[update] manifest invalid\n"},
      {"same version", {200, ManifestFor(Executable(), "0.7.4")}, "[update] up to date (0.7.4, server 0.7.4)\n"},
      {"older version", {200, ManifestFor(Executable(), "0.7")}, "[update] up to date (0.7.4, server 0.7)\n"},
  };
  // Each case replaces the manifest and clears the request list; no case may write a file, so the
  // folder is checked once after all of them.
  for (const Case& c : cases) {
    site[kManifestUrl] = c.manifest;
    requests.clear();
    EXPECT_EQ(Check(), c.log) << c.what;
    EXPECT_TRUE(result.error.empty() && result.file.empty()) << c.what;
    // Exactly one request, for the manifest: none of these cases starts a download.
    EXPECT_EQ(requests, std::vector<std::string>{std::string(kManifestUrl) + " cap 65536"}) << c.what;
  }
  EXPECT_TRUE(FilesKept().empty());
}

TEST_F(CheckTest, VerifiedDownloadIsStoredForTheInstall) {
  const std::string exe = Executable();
  site[kManifestUrl] = {200, ManifestFor(exe)};
  site[kDownloadUrl] = {200, exe};
  EXPECT_EQ(Check(), "[update] 0.7.5 available, downloading\n");
  EXPECT_EQ(requests.back(), std::string(kDownloadUrl) + " cap 104857600");
  EXPECT_TRUE(result.error.empty());
  EXPECT_EQ(result.version, "0.7.5");
  // The file is stored in the download folder under MorvantaRemote-0.7.5, the last segment of
  // kDownloadUrl.
  EXPECT_EQ(result.file, home.root() / "MorvantaRemote-0.7.5");
  std::ifstream in(result.file, std::ios::binary);
  std::stringstream stored;
  stored << in.rdbuf();
  EXPECT_EQ(stored.str(), exe);
}

TEST_F(CheckTest, PackagedBuildOnlyTellsThatANewerVersionExists) {
  installs = false;
  site[kManifestUrl] = {200, ManifestFor(Executable())};
  site[kDownloadUrl] = {200, Executable()};
  EXPECT_EQ(Check(), "[update] 0.7.5 available from the package manager\n");
  EXPECT_EQ(requests, std::vector<std::string>{std::string(kManifestUrl) + " cap 65536"}) << "nothing downloaded";
  EXPECT_TRUE(result.availableOnly);
  EXPECT_EQ(result.version, "0.7.5");
  EXPECT_TRUE(result.error.empty() && result.file.empty());
  EXPECT_TRUE(FilesKept().empty());

  // An older or invalid manifest is still nothing to tell.
  site[kManifestUrl] = {200, ManifestFor(Executable(), "0.7.4")};
  // A later up-to-date check clears availableOnly instead of carrying it over.
  Check();
  EXPECT_FALSE(result.availableOnly);
}

TEST_F(CheckTest, RejectedDownloadsKeepNothing) {
  const std::string exe = Executable();
  std::string tampered = exe;
  // One flipped bit keeps the header and size, so only the hash catches it.
  tampered[5000] ^= 1;
  std::string windows = exe;
  // Its hash also differs from the manifest, yet it is reported as a failed download rather than a
  // mismatch, so the header is tested before the hash; the short bodies above show the same for
  // size.
  windows.replace(0, 4, "MZ\x90\x00");
  struct Case {
    const char* what;
    Answer download;
    bool corruptOnDisk;
    bool writeFails;
    const char* error;
  } cases[] = {
      {"1000 bytes", {200, exe.substr(0, 1000)}, false, false, "Update 0.7.5 download failed (HTTP 200)"},
      {"64 KiB less one byte", {200, Executable(65535)}, false, false, "Update 0.7.5 download failed (HTTP 200)"},
      {"not found", {404, exe}, false, false, "Update 0.7.5 download failed (HTTP 404)"},
      {"over the cap", {-1, exe}, false, false, "Update 0.7.5 download failed (HTTP -1)"},
      {"broken off", {0, exe}, false, false, "Update 0.7.5 download failed (HTTP 0)"},
      {"another platform's executable", {200, windows}, false, false, "Update 0.7.5 download failed (HTTP 200)"},
      {"tampered", {200, tampered}, false, false, "Update 0.7.5 rejected: SHA-256 mismatch"},
      {"changed on the way to disk", {200, exe}, true, false, "Update 0.7.5 rejected: SHA-256 mismatch"},
      {"disk full", {200, exe}, false, true, "Update 0.7.5 could not be saved"},
  };
  site[kManifestUrl] = {200, ManifestFor(exe)};
  for (const Case& c : cases) {
    site[kDownloadUrl] = c.download;
    corruptOnDisk = c.corruptOnDisk;
    writeFails = c.writeFails;
    EXPECT_EQ(Check(), "[update] 0.7.5 available, downloading\n") << c.what;
    EXPECT_EQ(result.error, c.error) << c.what;
    EXPECT_EQ(result.version, "0.7.5") << c.what;
    EXPECT_TRUE(result.file.empty()) << c.what;
    // Nothing stays behind, not even the corrupted file already written to disk.
    EXPECT_TRUE(FilesKept().empty()) << c.what;
  }
}

TEST_F(CheckTest, ExecutableMagic) {
  EXPECT_TRUE(LooksLikeExecutable(std::string("\x7f" "ELF\x02", 5)));
  EXPECT_FALSE(LooksLikeExecutable("MZ"));
  // All four magic bytes are needed; three are not enough.
  EXPECT_FALSE(LooksLikeExecutable(std::string("\x7f" "EL", 3)));
  EXPECT_FALSE(LooksLikeExecutable(""));
}

}  // namespace
}  // namespace morvanta
