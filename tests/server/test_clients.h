#pragma once
// Small clients for the server's end-to-end tests: a TLS WebSocket client, an
// HTTPS request, a TURN allocation with long-term credentials, and helpers that
// run morvanta-server and coturn as child processes. No Beast in this header,
// so the tests themselves compile quickly.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace morvanta::test {

using Ms = std::chrono::milliseconds;

struct HttpsReply {
  int status = 0;  // 0 when the request failed before a response
  std::string body;
  std::string error;
};
// `preface`: bytes sent before TLS (a PROXY protocol line).
HttpsReply HttpsRequest(uint16_t port, const std::string& caFile, const std::string& method,
                        const std::string& target, const std::string& body = {}, const std::string& preface = {});
// Writes `raw` (a whole request as it goes on the wire) over TLS and reads the response.
HttpsReply HttpsRaw(uint16_t port, const std::string& caFile, const std::string& raw);
// A plain HTTP GET on loopback (the metrics address).
HttpsReply HttpGet(uint16_t port, const std::string& target);

// A plain TCP connection from `sourceAddress` (a loopback address such as
// 127.0.0.5) that sends nothing; -1 on failure. The caller closes it.
int IdleConnection(uint16_t port, const std::string& sourceAddress = "127.0.0.1");
// True when the server closed `fd` (end of file or reset) within `timeout`.
bool ClosedByPeer(int fd, std::chrono::milliseconds timeout);

class WsClient {
 public:
  // `sourceAddress`: the local address to connect from (a loopback address
  // such as 127.0.1.1 stands for another network); empty for the default.
  explicit WsClient(std::string caFile, std::string sourceAddress = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // 101 when the WebSocket is open, else the HTTP status of the refusal (0 on
  // a connection or TLS failure).
  int Connect(uint16_t port, const std::string& target);
  // Bytes written on the TCP connection before TLS (a PROXY protocol line, as
  // a load balancer sends it); for the next Connect.
  void SetPreface(std::string bytes);
  bool Send(const std::string& text);
  bool SendBinary(const std::string& bytes);
  bool SendPing();
  // The next text message, waiting at most `timeout`; std::nullopt on time-out or close.
  std::optional<std::string> Next(Ms timeout = Ms(3000));
  // True when the server closed the socket within `timeout`; code and reason of its close frame.
  bool WaitClosed(Ms timeout, int* code = nullptr, std::string* reason = nullptr);
  bool IsClosed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One TURN Allocate over UDP with long-term credentials: the unauthenticated
// request, the 401 with realm and nonce, then the signed request. Returns the
// relayed address ("ip:port") on success.
std::optional<std::string> TurnAllocate(uint16_t port, const std::string& username, const std::string& password,
                                        std::string& error);

// A child process whose standard output and error are collected line by line.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  bool Start(const std::vector<std::string>& argv);
  // Waits until an output line contains `text`; returns that line.
  std::optional<std::string> WaitForLine(const std::string& text, Ms timeout);
  std::string Output();
  void Signal(int sig);
  // Waits for the exit; the exit status (or -1 on time-out, after which the child is killed).
  int Wait(Ms timeout);
  pid_t Pid() const { return pid_; }

 private:
  void ReadLoop(int fd);
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string output_;
};

// Runs a program and returns its standard output (for the helper scripts).
std::string RunCommand(const std::string& command, int* exitStatus = nullptr);

// A registered PC as the tests use it, and its first socket message.
struct Identity {
  std::string id;
  std::string secret;
};

inline std::string Hello(const Identity& who) {
  return DumpCompact(Json{{"type", "hello"}, {"dev", who.id}, {"secret", who.secret}, {"ver", "0.7.4"}});
}

}  // namespace morvanta::test
