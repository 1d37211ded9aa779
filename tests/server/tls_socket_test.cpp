// TlsSocket: a TLS session taken over from asio's stream after its handshake,
// as the server does at the WebSocket upgrade, against a real TLS client on
// loopback.
#include "server/tls_socket.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/ssl.hpp>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace morvanta::server {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// A throw-away self-signed P-256 certificate for the server side.
void UseSelfSignedCertificate(ssl::context& ctx) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  ASSERT_TRUE(key && cert);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_set_pubkey(cert.get(), key.get());
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  ASSERT_EQ(SSL_CTX_use_certificate(ctx.native_handle(), cert.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.native_handle(), key.get()), 1);
}

// A server-side TlsSocket and a blocking asio TLS client on loopback.
struct Pair {
  net::io_context ioc;
  ssl::context serverCtx{ssl::context::tls_server};
  ssl::context clientCtx{ssl::context::tls_client};
  net::io_context clientIoc;
  ssl::stream<tcp::socket> client{clientIoc, clientCtx};
  std::optional<TlsSocket> server;

  Pair() {
    UseSelfSignedCertificate(serverCtx);
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    std::thread clientThread([&, port = acceptor.local_endpoint().port()] {
      client.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
      client.handshake(ssl::stream_base::client);
    });
    beast::ssl_stream<beast::tcp_stream> tls(beast::tcp_stream(acceptor.accept()), serverCtx);
    tls.handshake(ssl::stream_base::server);
    clientThread.join();
    // The handover the server makes at the upgrade.
    SSL* handle = tls.native_handle();
    SSL_up_ref(handle);
    server.emplace(beast::tcp_stream(beast::get_lowest_layer(tls).release_socket()), handle);
  }

  // Runs the server side until its handlers are done (bounded).
  void Run() {
    ioc.restart();
    ioc.run_for(std::chrono::seconds(10));
  }
};

TEST(TlsSocket, ABufferSequenceGoesOutAsOneRecordAndReadsCompleteWhileAWriteWaits) {
  Pair p;
  // Like a WebSocket frame: a small header, then the payload, in one write.
  const std::string header = "HD", payload(3000, 'p');
  std::array<net::const_buffer, 2> frame{net::buffer(header), net::buffer(payload)};
  std::array<char, 64> incoming{};
  size_t got = 0, sent = 0;
  beast::error_code readEc, writeEc;
  p.server->async_read_some(net::buffer(incoming), [&](beast::error_code ec, size_t n) {
    readEc = ec;
    got = n;
  });
  net::async_write(*p.server, frame, [&](beast::error_code ec, size_t n) {
    writeEc = ec;
    sent = n;
  });
  std::thread clientThread([&] {
    net::write(p.client, net::buffer(std::string("hello")));
  });
  p.Run();
  clientThread.join();
  EXPECT_FALSE(readEc) << readEc.message();
  EXPECT_EQ(std::string(incoming.data(), got), "hello");
  EXPECT_FALSE(writeEc) << writeEc.message();
  EXPECT_EQ(sent, header.size() + payload.size());
  // One record: a single read on the client yields the header and the payload.
  std::string first(8192, '\0');
  first.resize(p.client.read_some(net::buffer(first)));
  EXPECT_EQ(first, header + payload);
}

TEST(TlsSocket, EndsOfTheConnection) {
  // The server's teardown sends close_notify: the client reads a clean end.
  {
    Pair p;
    beast::error_code teardownEc = net::error::would_block;
    async_teardown(beast::role_type::server, *p.server, [&](beast::error_code ec) { teardownEc = ec; });
    p.Run();
    EXPECT_NE(teardownEc, net::error::would_block) << "teardown did not complete";
    EXPECT_FALSE(p.server->next_layer().socket().is_open());
    std::array<char, 16> buf{};
    beast::error_code ec;
    p.client.read_some(net::buffer(buf), ec);
    EXPECT_EQ(ec, net::error::eof) << ec.message();
  }
  // The client's close_notify ends a pending read with eof; a socket closed
  // without one ends it with a truncation error, not with success.
  for (bool clean : {true, false}) {
    Pair p;
    beast::error_code readEc;
    std::array<char, 16> buf{};
    p.server->async_read_some(net::buffer(buf), [&](beast::error_code ec, size_t) { readEc = ec; });
    beast::error_code ignored;
    std::thread clientThread;
    if (clean) {
      // Sends close_notify, then waits for the server's, which never comes.
      clientThread = std::thread([&] { p.client.shutdown(ignored); });
    } else {
      p.client.next_layer().close(ignored);
    }
    p.Run();
    if (clean) {
      p.client.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      clientThread.join();
    }
    EXPECT_EQ(readEc, clean ? beast::error_code(net::error::eof) : beast::error_code(ssl::error::stream_truncated))
        << (clean ? "clean: " : "abrupt: ") << readEc.message();
  }
}

}  // namespace
}  // namespace morvanta::server
