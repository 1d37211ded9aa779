#pragma once
// One signalling WebSocket after its upgrade: it reads messages within the
// size limits and hands them to the server's hub, and writes what the hub
// sends it through a bounded queue.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "server/connection_book.h"
#include "server/hub.h"
#include "server/net_types.h"
#include "server/tls_socket.h"

namespace morvanta::server {

class Server;

// One signalling WebSocket. All members are used on the socket's strand.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(TlsSocket&& stream, ConnectionSlot slot, Server& server, ConnId id, Role role, std::string target,
            std::string addr)
      : ws_(std::move(stream)),
        slot_(std::move(slot)),
        server_(server),
        id_(id),
        role_(role),
        target_(std::move(target)),
        addr_(std::move(addr)) {}

  void Start(http::request<http::string_body> req);
  void Enqueue(std::shared_ptr<const std::string> text);
  void CloseWith(uint16_t code, std::string reason);
  net::any_io_executor Executor() { return ws_.get_executor(); }

 private:
  void OnAccept(beast::error_code ec);
  void DoRead();
  void OnRead(beast::error_code ec, size_t n);
  void DoWrite();
  void OnWrite(beast::error_code ec, size_t n);
  void DoClose();
  void Abort();
  void Finish();

  websocket::stream<TlsSocket> ws_;
  ConnectionSlot slot_;
  Server& server_;
  ConnId id_;
  Role role_;
  std::string target_;
  std::string addr_;
  beast::flat_buffer buffer_;
  size_t messageBytes_ = 0;
  bool discarding_ = false;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool closeRequested_ = false;
  bool closeStarted_ = false;
  bool aborted_ = false;
  bool opened_ = false;
  bool finished_ = false;
  bool firstMessageDone_ = false;
  websocket::close_reason closeReason_;
};

}  // namespace morvanta::server
