#pragma once
// The signalling WebSocket: one secure WebSocket to the server, a thread of
// its own that receives, text messages out from any thread.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace morvanta {

// Limits of the receive side.
inline constexpr size_t kSocketReadChunk = 16384;
inline constexpr size_t kSocketMessageMax = 1048576;
// The server pings a quiet socket every 30 s. Nothing at all from it for
// twice that long means the connection is gone (a half-open TCP connection
// never reports an error): the socket then ends as a lost connection.
inline constexpr std::chrono::milliseconds kServerSilenceLimit{60000};

// Created only through Create() and always held through a shared pointer;
// its thread keeps it alive until the connection has ended.
//
// Callbacks run on the socket's thread, in this order:
//   handshake / TLS failure, refused upgrade, bad URL: error only
//   server closed the WebSocket:                       open, messages..., closed
//   connection broke while open:                       open, ..., error("connection lost (N)"), closed
//   a message over 1 MiB:                              open, ..., error("message too large"), closed
//   nothing from the server for the silence limit:     open, ..., error("connection lost (N)"), closed
//   Close() while open:                                open, ..., closed (no error)
// After Close() no open, error or message callback fires; closed still does.
class SigSocket : public std::enable_shared_from_this<SigSocket> {
 public:
  using OpenCallback = std::function<void()>;
  using ClosedCallback = std::function<void()>;
  using ErrorCallback = std::function<void(const std::string& text)>;
  using MessageCallback = std::function<void(const std::string& text)>;

  static std::shared_ptr<SigSocket> Create();
  ~SigSocket();
  SigSocket(const SigSocket&) = delete;
  SigSocket& operator=(const SigSocket&) = delete;

  // Each replaces the previous callback.
  void OnOpen(OpenCallback cb);
  void OnClosed(ClosedCallback cb);
  void OnError(ErrorCallback cb);
  void OnMessage(MessageCallback cb);

  // How long the open socket waits without receiving anything (a ping, a
  // pong or a message) before it counts the connection as lost; it sends a
  // ping of its own after half of it. kServerSilenceLimit unless changed
  // before Connect (tests use short limits).
  void SetSilenceLimit(std::chrono::milliseconds limit);
  // Starts the connection thread for a wss:// URL and returns at once. A
  // socket connects once; later calls do nothing.
  void Connect(std::string_view url);
  // Queues one text message. True when the socket is open and not closing.
  bool Send(std::string_view text);
  // Starts the closing handshake (status 1000, no reason); a connection still
  // being set up is abandoned. Any thread.
  void Close();
  // Connection threads of all sockets that have not finished yet (a process
  // that ends, or a test, can wait for them).
  static int RunningThreads();
  // "http " + status after a refused upgrade; otherwise the reason of the
  // server's close frame; empty before either.
  std::string CloseReason() const;

 private:
  SigSocket();
  struct Io;
  friend struct Io;

  mutable std::mutex mutex_;  // guards open_, closeReason_ and the callbacks
  bool open_ = false;
  bool started_ = false;
  std::chrono::milliseconds silenceLimit_ = kServerSilenceLimit;
  std::string closeReason_;
  OpenCallback onOpen_;
  ClosedCallback onClosed_;
  ErrorCallback onError_;
  MessageCallback onMessage_;
  std::atomic<bool> closing_{false};
  std::unique_ptr<Io> io_;
};

}  // namespace morvanta
