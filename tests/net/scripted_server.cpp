#include "scripted_server.h"

#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace morvanta::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// True only when the shell command exits with status 0.
bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

const TestPki& DevPki() {
  // A function-local static, so the PKI is built at most once per process, and a failed build is
  // returned as is to every later caller.
  static const TestPki pki = [] {
    TestPki p;
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/mr-net-pki-XXXXXX";
    const char* dir = mkdtemp(pattern);
    // Each early return leaves caFile empty, which SetUp treats as failure.
    if (!dir) return p;
    p.dir = dir;
    std::string script = std::string(MORVANTA_SOURCE_DIR) + "/scripts/dev-pki";
    // The paths are wrapped in single quotes for the shell.
    if (!Run("'" + script + "' '" + p.dir + "' >/dev/null")) return p;
    p.caFile = p.dir + "/ca.pem";
    p.certFile = p.dir + "/server.pem";
    p.keyFile = p.dir + "/server.key";
    // A certificate from the same CA that names another host only.
    std::string d = "'" + p.dir + "'";
    // Signs a P-256 key with the development CA under the name other.example only, for the
    // host-name check. If this fails, only the other fields stay empty.
    bool other = Run("cd " + d +
                     " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                     " -subj /CN=other.example -keyout other.key -out other.csr 2>/dev/null"
                     " && printf 'subjectAltName=DNS:other.example\\n' > other.ext"
                     " && openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                     " -days 30 -extfile other.ext -out other.pem 2>/dev/null");
    if (other) {
      p.otherCertFile = p.dir + "/other.pem";
      p.otherKeyFile = p.dir + "/other.key";
    }
    return p;
  }();
  return pki;
}

// Binding port 0 lets the system pick a free port, which is then released. A connect right
// afterwards is refused unless another socket has taken the port in the meantime.
uint16_t ClosedPort() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

// State shared between the test thread and the server thread. seen is guarded by mutex and
// signalled through cv, while stopping and activeFd are atomics that the destructor writes and
// reads.
struct ScriptedServer::Impl {
  Script script;
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<int> activeFd{-1};  // the connection being served, for a forced stop
  std::mutex mutex;
  std::condition_variable cv;
  // Each new request overwrites the request fields, while messages keep accumulating.
  Seen seen;

  using Tls = beast::ssl_stream<tcp::socket>;

  // Every write to seen goes through here, so it happens under the lock and wakes WaitDone.
  void Record(const std::function<void(Seen&)>& f) {
    std::lock_guard lock(mutex);
    f(seen);
    cv.notify_all();
  }

  // Runs the steps in order. The first error ends the session, so the remaining steps are skipped.
  void RunWebSocket(websocket::stream<Tls>& ws) {
    beast::error_code ec;
    for (const WsStep& step : script.steps) {
      switch (step.kind) {
        case WsStep::kSendText:
          ws.text(true);
          ws.write(asio::buffer(step.text), ec);
          break;
        case WsStep::kSendFragments:
          ws.text(true);
          for (size_t i = 0; i < step.parts.size() && !ec; ++i) {
            // fin is set only on the last part, so the parts go out as frames of a single message.
            ws.write_some(i + 1 == step.parts.size(), asio::buffer(step.parts[i]), ec);
          }
          break;
        case WsStep::kSendBinary:
          ws.binary(true);
          ws.write(asio::buffer(step.text), ec);
          ws.text(true);
          break;
        case WsStep::kReadText: {
          beast::flat_buffer buffer;
          ws.read(buffer, ec);
          if (!ec) Record([&](Seen& s) { s.messages.push_back(beast::buffers_to_string(buffer.data())); });
          break;
        }
        case WsStep::kClose:
          ws.close(websocket::close_reason(websocket::close_code::normal, step.text), ec);
          break;
        // Collects messages until the client closes. A close frame then records the code the
        // client gave.
        case WsStep::kReadUntilClosed:
          for (;;) {
            beast::flat_buffer buffer;
            ws.read(buffer, ec);
            if (ec) break;
            Record([&](Seen& s) { s.messages.push_back(beast::buffers_to_string(buffer.data())); });
          }
          if (ec == websocket::error::closed) {
            Record([&](Seen& s) { s.closeCode = ws.reason().code; });
          }
          break;
        case WsStep::kDrop:
          // Closes the TCP socket under the TLS and WebSocket layers, so the client sees an abrupt
          // end without a close frame.
          beast::get_lowest_layer(ws).close(ec);
          return;
        case WsStep::kStaySilent:
          // Sleeps in 20 ms slices so that the destructor's stopping flag ends the pause early.
          for (auto end = std::chrono::steady_clock::now() + step.pause;
               !stopping && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          break;
      }
      if (ec) return;
    }
  }

  // Handles one connection: TLS handshake, one request, then one answer. Any error returns
  // quietly, and Loop still marks the connection done.
  void Serve(tcp::socket socket) {
    beast::error_code ec;
    Tls stream(std::move(socket), tls);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(stream, buffer, req, ec);
    if (ec) return;
    Record([&](Seen& s) {
      s.method = std::string(req.method_string());
      s.target = std::string(req.target());
      s.userAgent = std::string(req[http::field::user_agent]);
      s.contentType = std::string(req[http::field::content_type]);
      s.host = std::string(req[http::field::host]);
      s.body = req.body();
    });
    if (websocket::is_upgrade(req) && !script.refuseUpgrade) {
      websocket::stream<Tls> ws(std::move(stream));
      // Accepts client messages of up to 4 MiB before a read fails.
      ws.read_message_max(4 * 1024 * 1024);
      ws.accept(req, ec);
      if (ec) return;
      RunWebSocket(ws);
      return;
    }
    if (script.announcedLength > script.body.size()) {
      // A head announcing more than follows, then the connection drops.
      std::string head = "HTTP/1.1 " + std::to_string(script.status) + " X\r\nContent-Length: " +
                         std::to_string(script.announcedLength) + "\r\n\r\n" + script.body;
      // Written raw, outside beast's serializer, so the head can claim more bytes than follow.
      asio::write(stream, asio::buffer(head), ec);
      beast::get_lowest_layer(stream).close(ec);
      return;
    }
    // Sends a correct Content-Length head, then one body byte per interval. stopping cuts this
    // short so the destructor does not wait out the whole body.
    if (script.trickle.count() > 0) {
      std::string head = "HTTP/1.1 " + std::to_string(script.status) + " X\r\nContent-Length: " +
                         std::to_string(script.body.size()) + "\r\n\r\n";
      asio::write(stream, asio::buffer(head), ec);
      for (size_t i = 0; i < script.body.size() && !ec && !stopping; ++i) {
        std::this_thread::sleep_for(script.trickle);
        asio::write(stream, asio::buffer(&script.body[i], 1), ec);
      }
      beast::get_lowest_layer(stream).close(ec);
      return;
    }
    // 11 is HTTP/1.1 in beast's version numbering.
    http::response<http::string_body> res{static_cast<http::status>(script.status), 11};
    res.body() = script.body;
    // A chunked answer carries no Content-Length, so the client learns the size only while
    // reading. Otherwise prepare_payload sets Content-Length from the body.
    if (script.chunked) {
      res.chunked(true);
    } else {
      res.prepare_payload();
    }
    // Connection: close tells the client that no second request follows on this connection.
    res.keep_alive(false);
    http::write(stream, res, ec);
    stream.shutdown(ec);
  }

  void Loop() {
    while (!stopping) {
      beast::error_code ec;
      tcp::socket socket(ioc);
      acceptor.accept(socket, ec);
      // The destructor's wake-up connection arrives with stopping already set, so it is dropped
      // here without being served or marked done.
      if (ec || stopping) break;
      // Published so the destructor can shut the socket down while Serve is blocked on it.
      activeFd = socket.native_handle();
      try {
        // Exceptions from one connection are swallowed, so the loop goes on to the next.
        Serve(std::move(socket));
      } catch (const std::exception&) {
      }
      activeFd = -1;
      // done is set after every served connection, failed ones included, and WaitDone waits for
      // exactly this.
      Record([](Seen& s) { s.done = true; });
    }
  }
};

// The certificate and key files come from DevPki. The asio calls below throw if the files cannot
// be loaded.
ScriptedServer::ScriptedServer(Script script) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  const TestPki& pki = DevPki();
  bool other = impl_->script.useOtherCert;
  impl_->tls.use_certificate_chain_file(other ? pki.otherCertFile : pki.certFile);
  impl_->tls.use_private_key_file(other ? pki.otherKeyFile : pki.keyFile, asio::ssl::context::pem);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // The thread holds a raw pointer to Impl. This is sound because the destructor joins the thread
  // before impl_ is freed.
  impl_->thread = std::thread([impl = impl_.get()] { impl->Loop(); });
}

ScriptedServer::~ScriptedServer() {
  // The order matters: stopping is set first so the loop, trickle and silence steps see it, the
  // shutdown then unblocks the active read or write, and the poke finally wakes accept.
  impl_->stopping = true;
  // A script still waiting for the client ends here.
  if (int fd = impl_->activeFd.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  // Wake the blocking accept with a connection of our own.
  beast::error_code ec;
  asio::io_context ioc;
  tcp::socket poke(ioc);
  // The connect error is ignored; with the acceptor still listening, the connect reaches accept.
  poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ec);
  impl_->thread.join();
}

// The port the system assigned when the acceptor was bound to port 0.
uint16_t ScriptedServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ScriptedServer::HttpsUrl(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port()) + path;
}

std::string ScriptedServer::WssUrl(const std::string& path) const {
  return "wss://127.0.0.1:" + std::to_string(port()) + path;
}

// Waits up to timeout for a finished connection and returns a copy of the record either way, so a
// caller that needs completion must check done.
Seen ScriptedServer::WaitDone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait_for(lock, timeout, [&] { return impl_->seen.done; });
  return impl_->seen;
}

}  // namespace morvanta::testing
