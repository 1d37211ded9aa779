#pragma once
// One HTTPS connection of the public port until it is answered or upgraded to
// a WebSocket: the PROXY line (behind a load balancer), the TLS handshake, one
// request within the limits, and its route (/ws, /healthz, /register, the
// files of --www). The TLS session (tens of kB) is made only once the client
// has sent something; the pending set ends the connection when its handshake
// and request take too long or when it is the oldest at a cap.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/connection_book.h"
#include "server/net_types.h"
#include "server/pending_connections.h"
#include "server/static_files.h"

namespace morvanta::server {

class Server;

class HttpSession : public std::enable_shared_from_this<HttpSession>, public PendingConnection {
 public:
  HttpSession(tcp::socket&& socket, Server& server, std::string addr);
  ~HttpSession() override;

  void Run(PendingConnections::Id pendingId);
  // Ends the connection from any thread (deadline or cap).
  void Drop() override;

 private:
  void WaitForBytes();
  void ReadProxyHeader();
  void CloseSocket();
  void OnHandshake(beast::error_code ec);
  void OnRead(beast::error_code ec);
  void ServeStatic(const StaticFiles& www, const http::request<http::string_body>& req);
  void Register(const http::request<http::string_body>& req);
  // `linger`: the request was not read to its end (a limit was hit).
  void Respond(unsigned version, http::status status, const char* type, std::string body, bool secret = false,
               bool linger = false);
  void Linger();
  void DrainSome();
  // The connection no longer waits for its upgrade (upgraded, answered or gone).
  void PendingDone();

  tcp::socket socket_;  // until the first bytes arrive
  std::optional<TlsStream> tls_;
  std::shared_ptr<ConnectionBook> book_;
  ConnectionSlot slot_;
  Server& server_;
  std::string addr_;
  PendingConnections::Id pendingId_ = 0;
  bool upgraded_ = false;
  bool proxyHeaderRead_ = false;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::vector<char> lingerBuffer_;
  size_t lingered_ = 0;
};

}  // namespace morvanta::server
