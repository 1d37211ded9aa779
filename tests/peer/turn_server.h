/*
 * Starts a coturn relay through scripts/turn-start, reads back its port and process id, and signs
 * TURN REST credentials with a random shared secret. Start writes that secret into a new private
 * temporary directory, runs the script and parses its first output line. The destructor stops the
 * process with scripts/turn-stop and deletes the directory. Server() builds an IceServer aimed at
 * the relay, and Pause() freezes or resumes it with signals.
 */
#pragma once
// A coturn on loopback for tests and benchmarks (scripts/turn-start), with
// TURN REST credentials made from its shared secret.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/crypto.h"
#include "core/hex.h"
#include "peer/rtc.h"

namespace morvanta::rtc::testing {

class TurnServer {
 public:
  // nullopt when coturn is not installed or does not start.
  static std::unique_ptr<TurnServer> Start(const std::filesystem::path& sourceDir) {
    // Held in a unique_ptr from the start so every early return runs the destructor; pid_ is still
    // 0 there, so only the temporary directory is removed.
    std::unique_ptr<TurnServer> t(new TurnServer());
    char tmpl[] = "/tmp/mr-turn-XXXXXX";
    if (!mkdtemp(tmpl)) return nullptr;
    t->dir_ = tmpl;
    std::vector<uint8_t> secret(24);
    if (!RandomBytes(secret)) return nullptr;
    // The secret is the hex text of 24 random bytes, 48 characters, and that text, not the raw
    // bytes, is the HMAC key in Server().
    t->secret_ = ToHex(secret);
    {
      std::ofstream f(t->dir_ / "secret");
      f << t->secret_;
    }
    std::filesystem::permissions(t->dir_ / "secret", std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write);
    const std::string cmd = Quote((sourceDir / "scripts/turn-start").string()) + " " + Quote(t->dir_.string()) +
                            " " + Quote((t->dir_ / "secret").string()) + " 2>/dev/null";
    // pclose waits for the command to exit, so Start returns only after the script does; its
    // stderr is discarded and only the first stdout line, up to 255 characters, is read.
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return nullptr;
    char line[256] = {};
    const bool got = fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    unsigned port = 0;
    int pid = 0;
    if (!got || std::sscanf(line, "turn 127.0.0.1:%u pid %d", &port, &pid) != 2) return nullptr;
    t->port_ = static_cast<uint16_t>(port);
    t->pid_ = pid;
    t->sourceDir_ = sourceDir;
    return t;
  }

  ~TurnServer() {
    if (pid_ > 0) {
      // Only a started server is stopped; the script's exit status is ignored, and the directory
      // with the secret is removed either way.
      const std::string cmd = Quote((sourceDir_ / "scripts/turn-stop").string()) + " " + std::to_string(pid_);
      [[maybe_unused]] int rc = std::system(cmd.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  uint16_t port() const { return port_; }
  // Stops (SIGSTOP) or resumes (SIGCONT) the server: a link that carries
  // nothing for a while.
  bool Pause(bool paused) const { return pid_ > 0 && ::kill(pid_, paused ? SIGSTOP : SIGCONT) == 0; }

  // The server with REST credentials valid for an hour:
  // user "expiry:123456789", password Base64(HMAC-SHA1(secret, user)).
  IceServer Server(bool wrongPassword = false) const {
    IceServer s;
    s.hostname = "127.0.0.1";
    s.port = port_;
    s.type = IceServer::Type::Turn;
    s.relayType = IceServer::RelayType::TurnUdp;
    // Unix time plus 3600 seconds: if now is 1000, the username becomes "4600:123456789".
    const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() +
                        3600;
    s.username = std::to_string(expiry) + ":123456789";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    // Appending "x" changes the key, so the password no longer matches what the server derives
    // from the secret.
    const std::string key = wrongPassword ? secret_ + "x" : secret_;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(s.username.data()), s.username.size(), mac, &macLen);
    // HMAC-SHA1 yields 20 bytes, which encode to 28 Base64 characters.
    s.password = Base64Encode(std::span<const uint8_t>(mac, macLen));
    return s;
  }

 private:
  TurnServer() = default;
  // Single-quoted for the shell (paths of the build tree).
  static std::string Quote(const std::string& s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('\'');
    for (char c : s) {
      if (c == '\'') {
        // An embedded quote closes the quoted text, adds an escaped quote and reopens it: a'b
        // becomes 'a'\''b'.
        out.append("'\\''");
      } else {
        out.push_back(c);
      }
    }
    out.push_back('\'');
    return out;
  }
  std::filesystem::path dir_, sourceDir_;
  std::string secret_;
  uint16_t port_ = 0;
  int pid_ = 0;
};

}  // namespace morvanta::rtc::testing
