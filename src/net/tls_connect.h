#pragma once
// Opening a verified TLS connection, shared by the HTTPS requests and the
// signalling socket. Internal to the server link: only its two Beast
// translation units include this.
#include <chrono>
#include <memory>
#include <utility>  // Asio's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "net/url.h"

namespace morvanta::netio {

namespace asio = boost::asio;
namespace beast = boost::beast;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// TLS 1.2 or newer, the peer verified against the system's trusted CAs plus
// MORVANTA_CA_FILE when set; a certificate status the server staples (OCSP)
// must say "good" (see ConnectTls).
std::unique_ptr<asio::ssl::context> MakeClientTlsContext();

struct ConnectTimeouts {
  std::chrono::milliseconds resolve;
  std::chrono::milliseconds connect;
  std::chrono::milliseconds handshake;
};

// Resolves and connects to the URL's host (or through the https proxy with
// CONNECT), then runs the TLS handshake with SNI, a check that the
// certificate names the host and a request for the stapled certificate
// status. An error code on any failure, a revoked certificate included.
asio::awaitable<beast::error_code> ConnectTls(TlsStream& stream, const HttpsUrl& url,
                                              ConnectTimeouts timeouts);

}  // namespace morvanta::netio
