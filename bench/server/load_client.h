#pragma once
// What the server load benches share: a WebSocket client over TLS that sends
// signalling messages and hands received ones to a handler, the clock, the
// server's resident memory and percentiles.
#include <netinet/in.h>
#include <sys/types.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"

namespace morvanta::bench {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// Steady clock, so only differences between two calls mean anything.
inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Returns the kB figure of the VmRSS line, where stol skips the spaces after the colon and stops
// at " kB". Returns -1 when the file can't be read or has no such line.
inline long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Identity {
  std::string id, secret;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  using Handler = std::function<void(Client&, const Json&)>;
  // `proxyLine`: the connection starts with a PROXY protocol line, as a
  // load balancer in front of the server sends it.
  Client(net::io_context& ioc, ssl::context& ctx, bool proxyLine = false) : ws_(ioc, ctx), proxyLine_(proxyLine) {}

  // `source`: the loopback address to connect from (empty: the kernel's
  // choice). One address has only the ephemeral port range (about 28 000
  // ports) towards the server's one port, so a large load spreads its sockets
  // over many addresses of 127.0.0.0/8.
  void Start(uint16_t port, std::string target, std::function<void(Client&, bool)> onOpen, Handler onMessage,
             const std::string& source = {}) {
    if (proxyLine_) preface_ = "PROXY TCP4 127.0.0.1 127.0.0.1 40000 " + std::to_string(port) + "\r\n";
    onOpen_ = std::move(onOpen);
    onMessage_ = std::move(onMessage);
    target_ = std::move(target);
    port_ = port;
    // Each callback holds this pointer to keep the client alive, so a Client must be owned by a
    // shared_ptr before Start.
    auto self = shared_from_this();
    // This deadline covers the connect and TLS handshake only; Upgrade clears it and hands
    // timeouts to the WebSocket stream.
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(60));
    if (!source.empty()) {
      auto& sock = beast::get_lowest_layer(ws_).socket();
      boost::system::error_code ec;
      sock.open(tcp::v4(), ec);
      // The port is chosen at connect, per source and destination, instead of
      // at bind from one pool for the address.
      if (!ec) sock.set_option(net::detail::socket_option::boolean<IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT>(true), ec);
      if (!ec) sock.bind(tcp::endpoint(net::ip::make_address(source, ec), 0), ec);
      if (ec) {
        // Posted rather than called, so onOpen never runs inside Start itself.
        net::post(ws_.get_executor(), [self] { self->Fail(); });
        return;
      }
    }
    beast::get_lowest_layer(ws_).async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                               [self](beast::error_code ec) {
                                                 if (ec) return self->Fail();
                                                 // Written synchronously and before TLS, so the
                                                 // server reads it as the first bytes on the socket.
                                                 if (!self->preface_.empty()) {
                                                   boost::system::error_code werr;
                                                   net::write(beast::get_lowest_layer(self->ws_).socket(),
                                                              net::buffer(self->preface_), werr);
                                                   if (werr) return self->Fail();
                                                 }
                                                 SSL_set_tlsext_host_name(self->ws_.next_layer().native_handle(),
                                                                          "localhost");
                                                 self->ws_.next_layer().async_handshake(
                                                     ssl::stream_base::client, [self](beast::error_code e) {
                                                       if (e) return self->Fail();
                                                       self->Upgrade();
                                                     });
                                               });
  }

  void Send(std::string text) {
    queue_.push_back(std::move(text));
    if (!writing_) Write();
  }
  // True only from a successful upgrade until the first failure.
  bool Open() const { return open_ && !closed_; }

 private:
  void Upgrade() {
    auto self = shared_from_this();
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws_.async_handshake("localhost:" + std::to_string(port_), target_, [self](beast::error_code ec) {
      if (ec) return self->Fail();
      self->open_ = true;
      self->onOpen_(*self, true);
      self->Read();
    });
  }
  void Fail() {
    // Only the first failure counts, and onOpen hears false only if it never heard true.
    if (closed_) return;
    closed_ = true;
    if (!open_) onOpen_(*this, false);
  }
  void Read() {
    auto self = shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, size_t) {
      if (ec) {
        self->closed_ = true;
        return;
      }
      // Messages that don't parse as a JSON object are dropped. Consuming the whole buffer leaves
      // it empty for the next read.
      auto j = ParseJsonObject(beast::buffers_to_string(self->buffer_.data()));
      self->buffer_.consume(self->buffer_.size());
      if (j) self->onMessage_(*self, *j);
      self->Read();
    });
  }
  // writing_ keeps one async_write in flight at a time; the element is popped only after it
  // completes, because the buffer points into it.
  void Write() {
    writing_ = true;
    auto self = shared_from_this();
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front()), [self](beast::error_code ec, size_t) {
      self->writing_ = false;
      self->queue_.pop_front();
      if (ec) {
        self->closed_ = true;
        return;
      }
      if (!self->queue_.empty()) self->Write();
    });
  }

  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  beast::flat_buffer buffer_;
  // A deque keeps the front element's storage in place while Send appends behind it during a
  // write.
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool open_ = false;
  bool closed_ = false;
  std::string target_;
  bool proxyLine_ = false;
  std::string preface_;
  uint16_t port_ = 0;
  std::function<void(Client&, bool)> onOpen_;
  Handler onMessage_;
};

// Rounds to the nearest rank with p in [0,1]: for 5 samples, p 0.5 gives index 2 (2.5 truncated)
// and p 0.9 gives index 4 (4.1). Empty input returns 0, and min caps p above 1. The vector is
// taken by copy, so sorting leaves the caller's order alone.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace morvanta::bench
