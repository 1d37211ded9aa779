#include "net/sig_socket.h"

#include <array>
#include <atomic>
#include <deque>
#include <optional>
#include <thread>
#include <utility>  // Asio's awaitable.hpp uses std::exchange without it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/crypto.h>

#include "core/crypto.h"
#include "net/https_client.h"
#include "net/tls_connect.h"

namespace morvanta {

namespace websocket = boost::beast::websocket;
using netio::asio::awaitable;
using namespace std::chrono_literals;

namespace {
// Connection threads not finished yet (RunningThreads).
std::atomic<int> g_runningThreads{0};

constexpr auto kResolveTimeout = 10s;
constexpr auto kConnectTimeout = 10s;
// TLS, upgrade and closing handshakes each get this long.
constexpr auto kHandshakeTimeout = 10s;

bool IsWebSocketError(const boost::beast::error_code& ec) {
  return ec.category() == websocket::make_error_code(websocket::error::closed).category();
}
}  // namespace

// Everything of the connection that lives on the socket's thread.
struct SigSocket::Io {
  enum class Phase { Connecting, Open, Ended };

  explicit Io(SigSocket& owner) : owner(owner) {}

  SigSocket& owner;
  netio::asio::io_context ioc;
  std::unique_ptr<netio::asio::ssl::context> tls;
  std::optional<websocket::stream<netio::TlsStream>> ws;
  // The members below are touched on the socket's thread only.
  Phase phase = Phase::Connecting;
  std::deque<std::string> outbox;
  bool writing = false;
  bool closeStarted = false;
  bool closeAfterWrites = false;  // Close() came while messages were still queued

  void Fire(const OpenCallback SigSocket::*which) {
    OpenCallback cb;
    {
      std::lock_guard lock(owner.mutex_);
      cb = owner.*which;
    }
    if (cb) cb();
  }
  void FireText(const ErrorCallback SigSocket::*which, const std::string& text) {
    ErrorCallback cb;
    {
      std::lock_guard lock(owner.mutex_);
      cb = owner.*which;
    }
    if (cb) cb(text);
  }
  void Error(const std::string& text) {
    if (!owner.closing_) FireText(&SigSocket::onError_, text);
  }

  void StartClose(websocket::close_code code) {
    if (closeStarted || phase != Phase::Open) return;
    closeStarted = true;
    ws->async_close(code, [](boost::beast::error_code) {});
  }

  // Close() from any thread lands here, on the socket's thread.
  void OnCloseRequest() {
    if (phase == Phase::Connecting && ws) {
      boost::beast::get_lowest_layer(*ws).cancel();
    } else if (writing) {
      // Messages sent before Close still go out, then the close frame.
      closeAfterWrites = true;
    } else {
      StartClose(websocket::close_code::normal);
    }
  }

  void OnQueued() {
    if (writing || outbox.empty() || phase != Phase::Open) return;
    writing = true;
    netio::asio::co_spawn(ioc, Writer(), netio::asio::detached);
  }

  awaitable<void> Writer() {
    while (!outbox.empty() && phase == Phase::Open) {
      std::string text = std::move(outbox.front());
      outbox.pop_front();
      boost::beast::error_code ec;
      co_await ws->async_write(netio::asio::buffer(text),
                               netio::asio::redirect_error(netio::asio::use_awaitable, ec));
      // Messages may carry the device secret (hello).
      SecureWipe(text);
      if (ec) break;
    }
    for (auto& text : outbox) SecureWipe(text);
    outbox.clear();
    writing = false;
    if (closeAfterWrites) StartClose(websocket::close_code::normal);
  }

  awaitable<void> Run(std::string url) {
    // Connect and upgrade.
    if (url.rfind("wss://", 0) != 0) {
      Error("signaling must use wss://");
      co_return;
    }
    auto split = SplitHttpsUrl("https://" + url.substr(6), kSocketTargetMax);
    if (!split) {
      Error("bad signaling URL");
      co_return;
    }
    boost::beast::error_code ec =
        co_await netio::ConnectTls(ws->next_layer(), *split, {kResolveTimeout, kConnectTimeout, kHandshakeTimeout});
    if (!ec && owner.closing_) ec = netio::asio::error::operation_aborted;
    if (ec) {
      Error("TLS/connection failed (error " + std::to_string(ec.value()) + ")");
      co_return;
    }
    // From here the WebSocket's own time-outs apply: a receive waits as long
    // as the server is heard from at least once per silence limit. Our own
    // ping at half the limit gets a pong from a server that is still there.
    boost::beast::get_lowest_layer(*ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kHandshakeTimeout;
    {
      std::lock_guard lock(owner.mutex_);
      timeouts.idle_timeout = owner.silenceLimit_;
    }
    timeouts.keep_alive_pings = true;
    ws->set_option(timeouts);
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(boost::beast::http::field::user_agent, kUserAgent); }));
    ws->read_message_max(0);  // the assembly below enforces its own limit
    ws->auto_fragment(false);
    websocket::response_type response;
    co_await ws->async_handshake(response, HostHeader(*split), split->target,
                                 netio::asio::redirect_error(netio::asio::use_awaitable, ec));
    if (ec) {
      if (IsWebSocketError(ec)) {
        std::string status = std::to_string(response.result_int());
        {
          std::lock_guard lock(owner.mutex_);
          owner.closeReason_ = "http " + status;
        }
        Error("WebSocket handshake failed (HTTP " + status + ")");
      } else {
        Error("TLS/connection failed (error " + std::to_string(ec.value()) + ")");
      }
      co_return;
    }

    ws->text(true);
    phase = Phase::Open;
    {
      std::lock_guard lock(owner.mutex_);
      owner.open_ = true;
    }
    if (owner.closing_) {
      StartClose(websocket::close_code::normal);
    } else {
      Fire(&SigSocket::onOpen_);
    }

    // Receive loop.
    std::string assembled;
    std::array<char, kSocketReadChunk> chunk;
    for (;;) {
      size_t n = co_await ws->async_read_some(netio::asio::buffer(chunk),
                                              netio::asio::redirect_error(netio::asio::use_awaitable, ec));
      if (ec == websocket::error::closed) {
        const auto& reason = ws->reason().reason;
        std::lock_guard lock(owner.mutex_);
        owner.closeReason_.assign(reason.data(), std::min<size_t>(reason.size(), 128));
        break;
      }
      if (ec) {
        Error("connection lost (" + std::to_string(ec.value()) + ")");
        break;
      }
      assembled.append(chunk.data(), n);
      if (assembled.size() > kSocketMessageMax) {
        Error("message too large");
        {
          std::lock_guard lock(owner.mutex_);
          owner.open_ = false;
        }
        StartClose(websocket::close_code::too_big);
        break;
      }
      if (ws->is_message_done()) {
        if (ws->got_text() && !owner.closing_) {
          FireText(&SigSocket::onMessage_, assembled);
        }
        assembled.clear();  // binary messages are dropped here
      }
    }

    {
      std::lock_guard lock(owner.mutex_);
      owner.open_ = false;
    }
    phase = Phase::Ended;
    if (!closeStarted) {
      // The silence timer would keep the thread's loop alive until it fires.
      ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                     false});
      boost::beast::get_lowest_layer(*ws).close();
    }
  }
};

std::shared_ptr<SigSocket> SigSocket::Create() { return std::shared_ptr<SigSocket>(new SigSocket()); }

SigSocket::SigSocket() : io_(std::make_unique<Io>(*this)) {}

SigSocket::~SigSocket() = default;

void SigSocket::OnOpen(OpenCallback cb) {
  std::lock_guard lock(mutex_);
  onOpen_ = std::move(cb);
}
void SigSocket::OnClosed(ClosedCallback cb) {
  std::lock_guard lock(mutex_);
  onClosed_ = std::move(cb);
}
void SigSocket::OnError(ErrorCallback cb) {
  std::lock_guard lock(mutex_);
  onError_ = std::move(cb);
}
void SigSocket::OnMessage(MessageCallback cb) {
  std::lock_guard lock(mutex_);
  onMessage_ = std::move(cb);
}

void SigSocket::SetSilenceLimit(std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  silenceLimit_ = limit;
}

void SigSocket::Connect(std::string_view url) {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
  }
  g_runningThreads.fetch_add(1);
  std::thread([self = shared_from_this(), url = std::string(url)]() mutable {
    Io& io = *self->io_;
    bool wasOpen = false;
    try {
      io.tls = netio::MakeClientTlsContext();
      io.ws.emplace(io.ioc, *io.tls);
      netio::asio::co_spawn(io.ioc, io.Run(url), [&io, &wasOpen](std::exception_ptr) {
        wasOpen = io.phase != Io::Phase::Connecting;
        io.phase = Io::Phase::Ended;
      });
      io.ioc.run();
    } catch (const std::exception&) {
      // Only allocation can throw here; the connection is over either way.
    }
    {
      std::lock_guard lock(self->mutex_);
      self->open_ = false;
    }
    if (wasOpen) io.Fire(&SigSocket::onClosed_);
    // The socket and this thread's TLS state go before the count drops, so
    // that whoever waits for it finds nothing of the connection left.
    self.reset();
    OPENSSL_thread_stop();
    g_runningThreads.fetch_sub(1);
  }).detach();
}

int SigSocket::RunningThreads() { return g_runningThreads.load(); }

bool SigSocket::Send(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!open_ || closing_) return false;
  netio::asio::post(io_->ioc, [this, text = std::string(text)]() mutable {
    io_->outbox.push_back(std::move(text));
    io_->OnQueued();
  });
  return true;
}

void SigSocket::Close() {
  closing_ = true;
  netio::asio::post(io_->ioc, [this]() { io_->OnCloseRequest(); });
}

std::string SigSocket::CloseReason() const {
  std::lock_guard lock(mutex_);
  return closeReason_;
}

}  // namespace morvanta
