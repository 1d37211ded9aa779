#pragma once
// The server's count of its sockets and its set of connections waiting for
// their upgrade, and the slot by which one accepted socket is counted.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "server/pending_connections.h"

namespace morvanta::server {

// What the server knows of its sockets. Shared with the sessions, so that a
// session destroyed late (with the io_context, after the server's other
// members) still finds it.
struct ConnectionBook {
  std::atomic<int> sockets{0};         // every accepted socket of the public port
  std::atomic<int> metricsSockets{0};  // sockets of the metrics address
  std::atomic<uint64_t> closed{0};     // public sockets closed so far
  std::mutex mutex;                    // guards pending
  PendingConnections pending;
};

// One accepted socket, counted until destroyed.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ConnectionBook> book, bool metrics) : book_(std::move(book)), metrics_(metrics) {
    ++(metrics_ ? book_->metricsSockets : book_->sockets);
  }
  ~ConnectionSlot() {
    if (!book_) return;
    --(metrics_ ? book_->metricsSockets : book_->sockets);
    if (!metrics_) ++book_->closed;
  }
  ConnectionSlot(ConnectionSlot&& o) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ConnectionSlot(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<ConnectionBook> book_;
  bool metrics_;
};

}  // namespace morvanta::server
