// A TLS connection after its handshake, spoken over the socket itself: OpenSSL
// reads and writes the descriptor directly, so the connection holds no buffers
// of its own while idle (with SSL_MODE_RELEASE_BUFFERS OpenSSL frees its
// record buffers between records). Asio's ssl::stream keeps four 17 KiB
// buffers per connection for its whole life, which for a server of idle
// signalling sockets is most of its memory.
//
// Reads and writes may be outstanding together (as a WebSocket needs); both
// run on the socket's executor, which must be a strand when several threads
// run the I/O context.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/core/role.hpp>
#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

namespace morvanta::server {

class TlsSocket {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  // Takes `ssl`, whose handshake is done, and the socket it runs on.
  TlsSocket(next_layer_type&& stream, SSL* ssl) : stream_(std::move(stream)), ssl_(ssl) {
    boost::beast::error_code ignored;
    stream_.socket().native_non_blocking(true, ignored);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_set_fd(ssl_, static_cast<int>(stream_.socket().native_handle()));
  }
  TlsSocket(TlsSocket&& other) noexcept : stream_(std::move(other.stream_)), ssl_(std::exchange(other.ssl_, nullptr)) {}
  TlsSocket& operator=(TlsSocket&&) = delete;
  ~TlsSocket() {
    if (ssl_) SSL_free(ssl_);
  }

  next_layer_type& next_layer() { return stream_; }
  executor_type get_executor() { return stream_.get_executor(); }
  SSL* native_handle() { return ssl_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return Io<void(boost::beast::error_code, std::size_t)>(
        [buffers](SSL* ssl, std::size_t& n) {
          for (auto b : boost::beast::buffers_range_ref(buffers)) {
            if (b.size() == 0) continue;
            return SSL_read_ex(ssl, b.data(), b.size(), &n);
          }
          return 1;  // nothing asked for
        },
        std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    // Several buffers (a WebSocket frame's header and its payload) go out as
    // one record: one segment each would meet Nagle's delay on the second.
    return Io<void(boost::beast::error_code, std::size_t)>(
        [buffers, flat = std::string(), gathered = false](SSL* ssl, std::size_t& n) mutable {
          if (!gathered) {
            gathered = true;
            std::size_t parts = 0;
            for (auto b : boost::beast::buffers_range_ref(buffers)) parts += b.size() != 0;
            if (parts > 1) {
              for (auto b : boost::beast::buffers_range_ref(buffers)) {
                std::size_t take = std::min(b.size(), kMaxGather - flat.size());
                flat.append(static_cast<const char*>(b.data()), take);
                if (flat.size() == kMaxGather) break;
              }
            }
          }
          if (!flat.empty()) return SSL_write_ex(ssl, flat.data(), flat.size(), &n);
          for (auto b : boost::beast::buffers_range_ref(buffers)) {
            if (b.size() == 0) continue;
            return SSL_write_ex(ssl, b.data(), b.size(), &n);
          }
          return 1;
        },
        std::forward<Token>(token));
  }

  // Sends close_notify; does not wait for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return Io<void(boost::beast::error_code, std::size_t)>(
        [](SSL* ssl, std::size_t& n) {
          n = 0;
          int r = SSL_shutdown(ssl);
          return r < 0 ? r : 1;
        },
        std::forward<Token>(token));
  }

 private:
  static constexpr std::size_t kMaxGather = 16384;  // one TLS record's worth

  // Runs `step` (an SSL call returning 1 on success) until it succeeds or
  // fails, waiting on the socket whenever OpenSSL wants to read or write.
  template <class Signature, class Step, class Token>
  auto Io(Step step, Token&& token) {
    namespace net = boost::asio;
    return net::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
        [this, step, started = false](auto& self, boost::beast::error_code ec = {}) mutable {
          if (!started) {
            // Never complete inside the initiating call.
            started = true;
            return net::post(stream_.get_executor(), std::move(self));
          }
          if (ec) return self.complete(ec, 0);
          if (!ssl_) return self.complete(net::error::bad_descriptor, 0);
          std::size_t n = 0;
          ERR_clear_error();
          int r = step(ssl_, n);
          if (r == 1) return self.complete({}, n);
          switch (SSL_get_error(ssl_, r)) {
            case SSL_ERROR_WANT_READ:
              return stream_.socket().async_wait(net::socket_base::wait_read, std::move(self));
            case SSL_ERROR_WANT_WRITE:
              return stream_.socket().async_wait(net::socket_base::wait_write, std::move(self));
            case SSL_ERROR_ZERO_RETURN:
              return self.complete(net::error::eof, 0);
            case SSL_ERROR_SYSCALL:
              if (ERR_peek_error() == 0) return self.complete(net::ssl::error::stream_truncated, 0);
              [[fallthrough]];
            default: {
              unsigned long e = ERR_get_error();
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
              // OpenSSL 3's word for a peer gone without close_notify.
              if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                return self.complete(net::ssl::error::stream_truncated, 0);
              }
#endif
              return self.complete(
                  e ? boost::beast::error_code(static_cast<int>(e), net::error::get_ssl_category())
                    : boost::beast::error_code(net::error::connection_reset),
                  0);
            }
          }
        },
        token, stream_.socket());
  }

  next_layer_type stream_;
  SSL* ssl_;
};

// The end of a WebSocket over TlsSocket: close_notify, then the socket goes.
inline void teardown(boost::beast::role_type, TlsSocket& s, boost::beast::error_code& ec) {
  SSL_shutdown(s.native_handle());
  s.next_layer().socket().shutdown(boost::asio::socket_base::shutdown_both, ec);
  s.next_layer().socket().close(ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type, TlsSocket& s, Handler&& handler) {
  s.async_shutdown([&s, h = std::forward<Handler>(handler)](boost::beast::error_code, std::size_t) mutable {
    boost::beast::error_code ec;
    s.next_layer().socket().shutdown(boost::asio::socket_base::shutdown_both, ec);
    s.next_layer().socket().close(ec);
    std::move(h)(ec);
  });
}

}  // namespace morvanta::server
