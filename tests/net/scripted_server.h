#pragma once
// A small TLS server on a loopback port that answers each connection from a
// script: either one HTTP response or a WebSocket conversation. It records
// what the client sent, so tests can check both directions.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace morvanta::testing {

// A development CA and server certificates made by scripts/dev-pki in a
// temporary folder, once per test process.
struct TestPki {
  std::string dir;
  std::string caFile;
  std::string certFile;  // valid for localhost, 127.0.0.1 and ::1
  std::string keyFile;
  std::string otherCertFile;  // signed by the same CA for "other.example" only
  std::string otherKeyFile;
};
const TestPki& DevPki();

// One step of a WebSocket conversation, run in order by the server.
struct WsStep {
  enum Kind {
    kSendText,       // one text message
    kSendFragments,  // one text message in several frames (`parts`)
    kSendBinary,     // one binary message
    kReadText,       // waits for one message from the client and records it
    kClose,          // close frame with `text` as the reason, then waits for the answer
    kReadUntilClosed,  // records messages until the client closes
    kDrop,           // drops the TCP connection without a close frame
    kStaySilent,     // neither reads nor writes for `pause` (pings go unanswered)
  };
  Kind kind = kSendText;
  std::string text = {};
  std::vector<std::string> parts = {};
  std::chrono::milliseconds pause{0};
};

struct Script {
  // HTTP answer (used when the request is no upgrade, or to refuse one).
  int status = 200;
  std::string body = {};
  bool chunked = false;
  // When > body.size(): announce this length and drop the connection early.
  size_t announcedLength = 0;
  // When set: the head at once, then the body one byte per this interval.
  std::chrono::milliseconds trickle{0};
  // WebSocket: accept the upgrade and run these steps (ignored when
  // refuseUpgrade is set).
  bool refuseUpgrade = false;
  std::vector<WsStep> steps = {};
  bool useOtherCert = false;
};

// What the server saw of the last connection.
struct Seen {
  std::string method;
  std::string target;
  std::string userAgent;
  std::string contentType;
  std::string host;
  std::string body;
  std::vector<std::string> messages;  // WebSocket texts from the client
  int closeCode = -1;                 // close code the client sent, -1 when none
  bool done = false;                  // the script has run to its end
};

class ScriptedServer {
 public:
  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const;
  std::string HttpsUrl(const std::string& path) const;
  std::string WssUrl(const std::string& path) const;
  // Waits until one connection's script has finished (or the time is up).
  Seen WaitDone(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 where nothing listens.
uint16_t ClosedPort();

}  // namespace morvanta::testing
