/*
 * Drives one accepted signalling WebSocket. Start sets the timeouts and size limits and begins the
 * handshake, and OnAccept registers the session with the server and starts the read loop, which
 * hands each finished message to the server's WsMessage. Outgoing text goes through Enqueue into a
 * byte-counted queue that DoWrite and OnWrite drain one message at a time. CloseWith waits for
 * that queue to empty before DoClose sends the close frame. Abort tears the socket down at once,
 * and Finish, reached from the read loop, reports the end to the server once; every async handler
 * holds a shared_from_this reference, so the session lives while an operation is pending.
 */
#include "server/ws_session.h"

#include <utility>

#include "core/log.h"
#include "server/server.h"
#include "server/server_limits.h"

namespace morvanta::server {

void WsSession::Start(http::request<http::string_body> req) {
  const ServerOptions& o = server_.Options();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(10);
  // An idle socket is pinged after one interval and closed when nothing
  // (the pong included) arrives within the next.
  t.idle_timeout = std::chrono::seconds(2 * o.pingIntervalSeconds);
  t.keep_alive_pings = true;
  ws_.set_option(t);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "morvanta-server"); }));
  ws_.read_message_max(kMessageLimit);  // raised after the first message (hello)
  ws_.auto_fragment(false);
  // The write buffer serves fragmenting and compression only, which a
  // server socket here does not do: keep it at Beast's floor.
  ws_.write_buffer_bytes(64);
  // Pings and pongs cost the server as much as messages: they count alike.
  ws_.control_callback([this](websocket::frame_type, beast::string_view) {
    // Control frames reach the hub with no payload, and only between OnAccept and Finish, so
    // frames around the handshake or after the end are not counted.
    if (opened_ && !finished_) server_.WsMessage(id_, Incoming::Control, {});
  });
  // The shared pointer in the handler keeps the session alive until the handshake completes; a
  // failed handshake just drops it, and the server never hears of the connection.
  ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
}

void WsSession::OnAccept(beast::error_code ec) {
  if (ec) return;
  opened_ = true;
  server_.WsOpened(shared_from_this(), id_, role_, target_, addr_);
  Log(std::string("[server] conn ") + std::to_string(id_) + " open: " + RoleText(role_) +
      " socket for " + target_ + " from " + addr_);
  DoRead();
}

void WsSession::DoRead() {
  // Reading in chunks rather than whole messages lets the size of a message in progress be tracked
  // and its content dropped as it arrives.
  ws_.async_read_some(buffer_, kReadChunk,
                      [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnRead(ec, n); });
}

void WsSession::OnRead(beast::error_code ec, size_t n) {
  if (ec) return Finish();
  const size_t limit = kMessageLimit;
  messageBytes_ += n;
  if (ws_.got_binary() || messageBytes_ > limit) {
    // Content that will be dropped is not kept.
    if (messageBytes_ > limit) discarding_ = true;
    // Once a text message passes the limit L, the buffer is emptied after that chunk and every
    // later one, and the message is reported as Oversized; binary content is never kept at all.
    buffer_.consume(buffer_.size());
  }
  if (ws_.is_message_done()) {
    Incoming kind = discarding_ ? Incoming::Oversized : ws_.got_binary() ? Incoming::Binary : Incoming::Text;
    auto data = buffer_.data();
    // Only a text message passes its bytes; binary and oversized ones reach the hub with an empty
    // view.
    std::string_view text(static_cast<const char*>(data.data()), kind == Incoming::Text ? data.size() : 0);
    server_.WsMessage(id_, kind, text);
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > kReadChunk * 2) buffer_.shrink_to_fit();  // after a large message
    messageBytes_ = 0;
    discarding_ = false;
    if (!firstMessageDone_) {
      firstMessageDone_ = true;
      // Beast fails the read of any message above read_message_max, which ends the session through
      // Finish; the first message is held to kMessageLimit and later ones to kHardMessageCap.
      ws_.read_message_max(kHardMessageCap);
    }
  }
  // The hub call may have set aborted_; reading stops here and Finish reports the end.
  if (aborted_) return Finish();
  DoRead();
}

void WsSession::Enqueue(std::shared_ptr<const std::string> text) {
  if (closeRequested_ || aborted_ || finished_) return;
  // An overflowing message drops the connection, not just the message: with a limit of 1000 and
  // 900 bytes queued, a 200-byte message aborts the session.
  if (queuedBytes_ + text->size() > static_cast<size_t>(server_.Options().sendQueueLimit)) {
    ++server_.Counters().slowDisconnects;
    Log("[server] conn " + std::to_string(id_) + " dropped: send queue full (client too slow)");
    return Abort();
  }
  queuedBytes_ += text->size();
  queue_.push_back(std::move(text));
  // Only one async_write may be in flight; OnWrite starts the next one.
  if (!writing_) DoWrite();
}

void WsSession::DoWrite() {
  writing_ = true;
  ws_.text(true);
  ws_.async_write(net::buffer(*queue_.front()),
                  [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnWrite(ec, n); });
}

void WsSession::OnWrite(beast::error_code ec, size_t) {
  writing_ = false;
  if (ec) return Abort();
  // Bytes leave the count only after they were sent, so the limit also covers the message being
  // written.
  queuedBytes_ -= queue_.front()->size();
  queue_.pop_front();
  if (aborted_) return;
  if (!queue_.empty()) return DoWrite();
  // A close requested during writing is sent only after the queue drained, so queued messages go
  // out before the close frame.
  if (closeRequested_) DoClose();
}

void WsSession::CloseWith(uint16_t code, std::string reason) {
  if (closeRequested_ || aborted_ || finished_) return;
  closeRequested_ = true;
  closeReason_.code = code;
  closeReason_.reason = reason;
  // From here on Enqueue ignores new messages; if a write is running, OnWrite starts the close
  // once the queue is empty.
  if (!writing_) DoClose();
}

void WsSession::DoClose() {
  if (closeStarted_ || aborted_) return;
  closeStarted_ = true;
  ws_.async_close(closeReason_, [self = shared_from_this()](beast::error_code ec) {
    // A failed close shuts the socket; the pending read then fails and Finish reports the end.
    if (ec) self->Abort();
  });
}

void WsSession::Abort() {
  if (aborted_) return;
  aborted_ = true;
  beast::error_code ignored;
  // Shutting down the TCP layer beneath TLS and WebSocket makes pending reads and writes complete
  // with errors, and the read error leads to Finish.
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).close();
}

void WsSession::Finish() {
  if (finished_) return;
  finished_ = true;
  // WsClosed is only called for sessions that reached WsOpened, and the socket is closed here
  // unless Abort already did it.
  if (opened_) server_.WsClosed(id_);
  if (!aborted_) {
    aborted_ = true;
    beast::get_lowest_layer(ws_).close();
  }
}

}  // namespace morvanta::server
