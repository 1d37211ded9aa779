/*
 * Drives the server from outside in end-to-end tests: one-shot HTTPS and plain HTTP requests, raw
 * TCP probes, a WebSocket client, a two-step TURN Allocate built and parsed by hand, and child
 * processes whose output is captured. Every TLS client here loads one CA file, checks the peer
 * name as localhost and can send plain bytes before the handshake, all through ConnectTls.
 * WsClient runs its private io_context only while a call waits, in 20 ms steps up to a deadline,
 * with one pending read that queues text messages and records the close. ChildProcess pipes the
 * child's output to a reader thread that appends under a mutex and wakes WaitForLine; Wait reaps
 * the child and joins that thread.
 */
#include "test_clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <deque>
#include <type_traits>

namespace morvanta::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

void SetUpTls(ssl::context& ctx, const std::string& caFile) {
  // With verify_peer a server certificate that does not chain to the CA file fails the handshake.
  ctx.set_verify_mode(ssl::verify_peer);
  ctx.load_verify_file(caFile);
}

template <class Stream>
bool ConnectTls(Stream& stream, uint16_t port, beast::error_code& ec, const std::string& source = {},
                const std::string& preface = {}) {
  // The lowest layer is a tcp::socket for the HTTPS helpers and a beast::tcp_stream for WsClient;
  // the lambda below picks the raw socket either way, so the source address can be bound before
  // connecting.
  auto& lowest = beast::get_lowest_layer(stream);
  if (!source.empty()) {
    auto& sock = [&]() -> tcp::socket& {
      if constexpr (std::is_same_v<std::decay_t<decltype(lowest)>, tcp::socket>) {
        return lowest;
      } else {
        return lowest.socket();
      }
    }();
    sock.open(tcp::v4(), ec);
    // Port 0 lets the system pick the local port; only the source address is fixed.
    if (!ec) sock.bind(tcp::endpoint(net::ip::make_address(source), 0), ec);
    if (ec) return false;
  }
  lowest.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  // The preface goes out in plain text on the TCP connection before any TLS byte, as a PROXY
  // protocol line would.
  if (!preface.empty()) net::write(lowest, net::buffer(preface), ec);
  if (ec) return false;
  // Sets SNI to localhost and then checks the certificate's name against it, on top of the CA
  // check.
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  stream.set_verify_callback(ssl::host_name_verification("localhost"));
  stream.handshake(ssl::stream_base::client, ec);
  return !ec;
}

}  // namespace

HttpsReply HttpsRequest(uint16_t port, const std::string& caFile, const std::string& method,
                        const std::string& target, const std::string& body, const std::string& preface) {
  HttpsReply reply;
  try {
    net::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    SetUpTls(ctx, caFile);
    beast::ssl_stream<tcp::socket> stream(ioc, ctx);
    beast::error_code ec;
    if (!ConnectTls(stream, port, ec, {}, preface)) {
      reply.error = ec.message();
      return reply;
    }
    // 11 means HTTP/1.1; the verb comes from its name, so an unknown name gives Beast's unknown
    // verb.
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, "localhost");
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = body;
    // prepare_payload sets Content-Length from the body, 0 when it is empty.
    req.prepare_payload();
    http::write(stream, req, ec);
    if (ec) {
      reply.error = ec.message();
      return reply;
    }
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res, ec);
    if (ec) {
      reply.error = ec.message();
      return reply;
    }
    reply.status = res.result_int();
    reply.body = res.body();
  } catch (const std::exception& e) {
    reply.error = e.what();
  }
  return reply;
}

HttpsReply HttpsRaw(uint16_t port, const std::string& caFile, const std::string& raw) {
  HttpsReply reply;
  try {
    net::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    SetUpTls(ctx, caFile);
    beast::ssl_stream<tcp::socket> stream(ioc, ctx);
    beast::error_code ec;
    if (!ConnectTls(stream, port, ec)) {
      reply.error = ec.message();
      return reply;
    }
    net::write(stream, net::buffer(raw), ec);
    if (ec) {
      // The prefix tells which stage failed, since the raw bytes may be refused before or after
      // they are fully sent.
      reply.error = "write: " + ec.message();
      return reply;
    }
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res, ec);
    if (ec) {
      reply.error = "read: " + ec.message();
      return reply;
    }
    reply.status = res.result_int();
    reply.body = res.body();
  } catch (const std::exception& e) {
    reply.error = e.what();
  }
  return reply;
}

HttpsReply HttpGet(uint16_t port, const std::string& target) {
  HttpsReply reply;
  try {
    net::io_context ioc;
    tcp::socket socket(ioc);
    beast::error_code ec;
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) {
      reply.error = ec.message();
      return reply;
    }
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, "localhost");
    http::write(socket, req, ec);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    // The read is skipped when the write failed, so ec then reports the write error.
    if (!ec) http::read(socket, buffer, res, ec);
    if (ec) {
      reply.error = ec.message();
      return reply;
    }
    reply.status = res.result_int();
    reply.body = res.body();
  } catch (const std::exception& e) {
    reply.error = e.what();
  }
  return reply;
}

int IdleConnection(uint16_t port, const std::string& sourceAddress) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // The source is bound with port 0, so only the address is chosen; the connection always goes to
  // 127.0.0.1.
  inet_pton(AF_INET, sourceAddress.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  // The socket is never written to; the caller owns the descriptor and closes it.
  return fd;
}

bool ClosedByPeer(int fd, std::chrono::milliseconds timeout) {
  pollfd pfd{fd, POLLIN, 0};
  // poll returns 0 on time-out, so a connection that stays open yields false.
  if (poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) return false;
  char c;
  // recv returns 0 at end of file and -1 on a reset, both counted as closed; a byte that arrives
  // instead means the connection is still open.
  return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// ---------------------------------------------------------------------------
struct WsClient::Impl {
  Impl(std::string ca, std::string source) : caFile(std::move(ca)), sourceAddress(std::move(source)) {}
  std::string caFile;
  std::string sourceAddress;
  std::string preface;
  net::io_context ioc;
  ssl::context ctx{ssl::context::tls_client};
  std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws;
  beast::flat_buffer buffer;
  std::deque<std::string> texts;
  bool reading = false;
  bool closed = false;
  int closeCode = 0;
  std::string closeReason;

  // Keeps at most one async_read pending, since a websocket stream allows only one outstanding
  // read; each completion re-arms it until an error.
  void StartRead() {
    if (reading || closed) return;
    reading = true;
    ws->async_read(buffer, [this](beast::error_code ec, size_t) {
      reading = false;
      if (ec) {
        closed = true;
        // Any read error ends the client; the close frame's code and reason are kept, staying 0
        // and empty when the connection ended without one.
        closeCode = ws->reason().code;
        closeReason = std::string(ws->reason().reason.c_str());
        return;
      }
      // Binary messages are read and dropped; only text messages are queued for Next.
      if (ws->got_text()) texts.push_back(beast::buffers_to_string(buffer.data()));
      // The whole buffer is consumed so the next message starts empty.
      buffer.consume(buffer.size());
      StartRead();
    });
  }

  // Runs the event loop until `done` or the time-out.
  template <class Pred>
  void RunUntil(Pred done, Ms timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // run_one_for leaves the context stopped when it runs out of work, and a stopped context
      // returns at once until restarted.
      if (ioc.stopped()) ioc.restart();
      // The 20 ms slice bounds how long the loop runs past a predicate that has become true or
      // past the deadline.
      ioc.run_one_for(Ms(20));
    }
  }

  bool Write(const std::string& data, bool text) {
    if (closed) return false;
    bool done = false;
    beast::error_code result;
    ws->text(text);
    ws->async_write(net::buffer(data), [&](beast::error_code ec, size_t) {
      result = ec;
      done = true;
    });
    // A read stays pending during the write so messages and a close from the server are still
    // taken in while waiting.
    StartRead();
    RunUntil([&] { return done; }, Ms(10000));
    // False on a time-out of 10 s, on a write error, or when the connection was already closed.
    return done && !result;
  }
};

WsClient::WsClient(std::string caFile, std::string sourceAddress)
    : impl_(std::make_unique<Impl>(std::move(caFile), std::move(sourceAddress))) {
  // The CA is loaded once; every Connect builds its stream on this same context.
  SetUpTls(impl_->ctx, impl_->caFile);
}

WsClient::~WsClient() {
  if (impl_->ws) {
    beast::error_code ec;
    // Closes the TCP socket directly without a close frame, so the server sees the connection
    // drop.
    beast::get_lowest_layer(*impl_->ws).socket().close(ec);
  }
}

int WsClient::Connect(uint16_t port, const std::string& target) {
  // Each Connect replaces any earlier stream with a new one.
  impl_->ws = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(impl_->ioc, impl_->ctx);
  beast::error_code ec;
  // 0 means a TCP or TLS failure, before any HTTP status exists.
  if (!ConnectTls(impl_->ws->next_layer(), port, ec, impl_->sourceAddress, impl_->preface)) return 0;
  // The asynchronous handshake, because Boost 1.74's synchronous one leaves
  // the response empty when the upgrade is declined (the status is what we test).
  websocket::response_type res;
  bool done = false;
  impl_->ws->async_handshake(res, "localhost:" + std::to_string(port), target, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  // A handshake unanswered for 10 s also yields 0.
  impl_->RunUntil([&] { return done; }, Ms(10000));
  if (!done) return 0;
  // A declined upgrade returns the HTTP status of the refusal, such as 403, read from res.
  if (ec) return res.result_int();
  // 4u << 20 allows incoming messages of up to 4194304 bytes.
  impl_->ws->read_message_max(4u << 20);
  return 101;
}

void WsClient::SetPreface(std::string bytes) { impl_->preface = std::move(bytes); }

bool WsClient::Send(const std::string& text) { return impl_->Write(text, true); }
bool WsClient::SendBinary(const std::string& bytes) { return impl_->Write(bytes, false); }

bool WsClient::SendPing() {
  if (impl_->closed) return false;
  bool done = false;
  beast::error_code result;
  // The ping has an empty payload; its pong is handled inside the pending read and never reaches
  // the queue.
  impl_->ws->async_ping({}, [&](beast::error_code ec) {
    result = ec;
    done = true;
  });
  impl_->StartRead();
  impl_->RunUntil([&] { return done; }, Ms(10000));
  return done && !result;
}

std::optional<std::string> WsClient::Next(Ms timeout) {
  impl_->StartRead();
  impl_->RunUntil([&] { return !impl_->texts.empty() || impl_->closed; }, timeout);
  // Queued messages are handed out even after a close, so text that arrived before the close is
  // not lost.
  if (impl_->texts.empty()) return std::nullopt;
  std::string t = std::move(impl_->texts.front());
  impl_->texts.pop_front();
  return t;
}

bool WsClient::WaitClosed(Ms timeout, int* code, std::string* reason) {
  impl_->StartRead();
  impl_->RunUntil([&] { return impl_->closed; }, timeout);
  // code and reason are written even on a time-out, then holding 0 and an empty string unless an
  // earlier close set them.
  if (code) *code = impl_->closeCode;
  if (reason) *reason = impl_->closeReason;
  return impl_->closed;
}

bool WsClient::IsClosed() const { return impl_->closed; }

// ---------------------------------------------------------------------------
namespace {

// The fixed STUN magic cookie, used in the header and as the XOR mask for the relayed address.
constexpr uint32_t kMagicCookie = 0x2112A442;

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void PutAttr(std::vector<uint8_t>& b, uint16_t type, const std::string& value) {
  Put16(b, type);
  Put16(b, static_cast<uint16_t>(value.size()));
  // The length field holds the unpadded value size; the padding then fills to a 4-byte boundary,
  // e.g. a 5-byte value takes 4 + 5 + 3 = 12 bytes.
  b.insert(b.end(), value.begin(), value.end());
  while (b.size() % 4) b.push_back(0);
}

// Writes the body length into header bytes 2 and 3, big-endian; the header's 20 bytes are not
// counted.
void SetLength(std::vector<uint8_t>& b, size_t bodyLength) {
  b[2] = static_cast<uint8_t>(bodyLength >> 8);
  b[3] = static_cast<uint8_t>(bodyLength);
}

std::vector<uint8_t> Header(uint16_t type, const std::array<uint8_t, 12>& txid) {
  std::vector<uint8_t> b;
  Put16(b, type);
  // The length starts at 0 and is filled in by SetLength once the attributes are known.
  Put16(b, 0);
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(kMagicCookie >> (8 * i)));
  b.insert(b.end(), txid.begin(), txid.end());
  return b;
}

struct StunReply {
  uint16_t type = 0;
  int errorCode = 0;
  std::string realm, nonce, relayed;
};

StunReply ParseStun(const uint8_t* p, size_t n) {
  StunReply r;
  // Shorter than a header: the reply keeps type 0, which no check below accepts.
  if (n < 20) return r;
  r.type = static_cast<uint16_t>(p[0] << 8 | p[1]);
  size_t len = static_cast<size_t>(p[2] << 8 | p[3]);
  size_t pos = 20;
  // Attributes are read only within both the declared length and the received bytes, so a length
  // field larger than the datagram stops at its end.
  while (pos + 4 <= 20 + len && pos + 4 <= n) {
    uint16_t at = static_cast<uint16_t>(p[pos] << 8 | p[pos + 1]);
    size_t al = static_cast<size_t>(p[pos + 2] << 8 | p[pos + 3]);
    const uint8_t* v = p + pos + 4;
    if (pos + 4 + al > n) break;
    // The code is class times 100 plus number: a 401 carries class 4 in the low bits of byte 2 and
    // 1 in byte 3.
    if (at == 0x0009 && al >= 4) r.errorCode = (v[2] & 7) * 100 + v[3];
    if (at == 0x0014) r.realm.assign(reinterpret_cast<const char*>(v), al);
    if (at == 0x0015) r.nonce.assign(reinterpret_cast<const char*>(v), al);
    // Only the IPv4 family (1) is decoded; the port is XORed with the cookie's high 16 bits, e.g.
    // on-wire 0xE112 ^ 0x2112 = 0xC000 = 49152.
    if (at == 0x0016 && al >= 8 && v[1] == 1) {
      uint16_t port = static_cast<uint16_t>((v[2] << 8 | v[3]) ^ (kMagicCookie >> 16));
      // The address is XORed with the whole cookie, e.g. on-wire 5E 12 A4 43 gives 0x7F000001,
      // printed as 127.0.0.1.
      uint32_t addr = (static_cast<uint32_t>(v[4]) << 24 | v[5] << 16 | v[6] << 8 | v[7]) ^ kMagicCookie;
      r.relayed = std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 255) + "." +
                  std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255) + ":" + std::to_string(port);
    }
    // Skips the value rounded up to 4 bytes, e.g. a 5-byte value advances 4 + 8.
    pos += 4 + ((al + 3) & ~size_t{3});
  }
  return r;
}

bool Exchange(int fd, const sockaddr_in& to, const std::vector<uint8_t>& req, StunReply& reply) {
  // Up to three sends, each waiting 1 s; the first datagram of at least 20 bytes is taken as the
  // reply, without comparing transaction ids.
  for (int attempt = 0; attempt < 3; ++attempt) {
    sendto(fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 1000) == 1) {
      uint8_t buf[2048];
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n >= 20) {
        reply = ParseStun(buf, static_cast<size_t>(n));
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> TurnAllocate(uint16_t port, const std::string& username, const std::string& password,
                                        std::string& error) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    error = "socket";
    return std::nullopt;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::array<uint8_t, 12> txid{};
  // The transaction id comes from std::rand, which is not seeded here.
  for (size_t i = 0; i < txid.size(); ++i) txid[i] = static_cast<uint8_t>(std::rand());
  const std::string udp("\x11\0\0\0", 4);  // REQUESTED-TRANSPORT: UDP

  std::vector<uint8_t> first = Header(0x0003, txid);
  PutAttr(first, 0x0019, udp);
  SetLength(first, first.size() - 20);
  StunReply r;
  if (!Exchange(fd, to, first, r)) {
    close(fd);
    error = "no answer to the first Allocate";
    return std::nullopt;
  }
  // The first, unsigned Allocate must draw an error response (type 0x0113) with code 401 and both
  // a realm and a nonce, which the signed request must echo.
  if (r.type != 0x0113 || r.errorCode != 401 || r.realm.empty() || r.nonce.empty()) {
    close(fd);
    error = "expected 401 with realm and nonce, got type " + std::to_string(r.type) + " code " +
            std::to_string(r.errorCode);
    return std::nullopt;
  }

  // Changes one byte so the signed request carries a transaction id different from the first's.
  txid[0] ^= 0x5a;
  std::vector<uint8_t> second = Header(0x0003, txid);
  PutAttr(second, 0x0019, udp);
  PutAttr(second, 0x0006, username);
  PutAttr(second, 0x0014, r.realm);
  PutAttr(second, 0x0015, r.nonce);
  // MESSAGE-INTEGRITY covers the message with the length already counting itself.
  SetLength(second, second.size() - 20 + 24);
  // The long-term credential key is MD5 of "username:realm:password"; the HMAC-SHA1 below is keyed
  // with it.
  std::string keyText = username + ":" + r.realm + ":" + password;
  unsigned char key[EVP_MAX_MD_SIZE];
  unsigned int keyLen = 0;
  EVP_Digest(keyText.data(), keyText.size(), key, &keyLen, EVP_md5(), nullptr);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  // Signs every byte so far, header included; its length field already counts the 24 bytes (4
  // header, 20 HMAC) appended next.
  HMAC(EVP_sha1(), key, static_cast<int>(keyLen), second.data(), second.size(), mac, &macLen);
  PutAttr(second, 0x0008, std::string(reinterpret_cast<const char*>(mac), macLen));
  StunReply done;
  bool answered = Exchange(fd, to, second, done);
  close(fd);
  if (!answered) {
    error = "no answer to the signed Allocate";
    return std::nullopt;
  }
  // Success needs the Allocate success type 0x0103 and a decoded IPv4 relayed address.
  if (done.type != 0x0103 || done.relayed.empty()) {
    error = "Allocate refused: type " + std::to_string(done.type) + " code " + std::to_string(done.errorCode);
    return std::nullopt;
  }
  return done.relayed;
}

// ---------------------------------------------------------------------------
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    // A child still running when the object dies is killed, reaped within 5 s, and its reader
    // thread is joined.
    kill(pid_, SIGKILL);
    Wait(Ms(5000));
  }
  if (reader_.joinable()) reader_.join();
}

bool ChildProcess::Start(const std::vector<std::string>& argv) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the executed program; the copies dup2 makes on 1 and 2
  // do not inherit the flag and survive execv.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path to the program; when it fails the
    // child exits with 127.
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent drops its write end so the reader sees end of file once the child's copies are
  // closed.
  close(fds[1]);
  pid_ = pid;
  reader_ = std::thread([this, fd = fds[0]] { ReadLoop(fd); });
  return true;
}

void ChildProcess::ReadLoop(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    // End of file or a read error ends the loop.
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    output_.append(buf, static_cast<size_t>(n));
    // Wakes WaitForLine after each chunk so it can search the new output.
    cv_.notify_all();
  }
  close(fd);
}

std::optional<std::string> ChildProcess::WaitForLine(const std::string& text, Ms timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<std::string> found;
  // Looks only at the first occurrence of `text` and waits until its line ends with a newline;
  // e.g. output "a\nready on 443\n" and text "ready" give begin 2, end 14 and the line "ready on
  // 443". On time-out the result stays empty.
  cv_.wait_for(lock, timeout, [&] {
    size_t at = output_.find(text);
    if (at == std::string::npos) return false;
    size_t begin = output_.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = output_.find('\n', at);
    if (end == std::string::npos) return false;  // wait for the whole line
    found = output_.substr(begin, end - begin);
    return true;
  });
  return found;
}

std::string ChildProcess::Output() {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

void ChildProcess::Signal(int sig) {
  // No signal once reaped, as the pid may then belong to another process.
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

int ChildProcess::Wait(Ms timeout) {
  if (pid_ <= 0) return -1;
  // Later calls return the stored status; after a time-out that is -1.
  if (reaped_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // A normal exit gives its code; a signal gives 128 plus its number, e.g. 137 after SIGKILL.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // The child has exited, so the reader thread can be joined once it reaches end of file on
      // the pipe.
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // On the deadline the child is killed and reaped with a blocking waitpid, and -1 is
      // returned.
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      reaped_ = true;
      if (reader_.joinable()) reader_.join();
      return -1;
    }
    std::this_thread::sleep_for(Ms(20));
  }
}

std::string RunCommand(const std::string& command, int* exitStatus) {
  std::string out;
  // popen runs the command through the shell and reads its standard output only.
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  int st = pclose(p);
  // Anything other than a normal exit, such as death by a signal, is reported as -1; when popen
  // fails, exitStatus is left untouched.
  if (exitStatus) *exitStatus = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace morvanta::test
