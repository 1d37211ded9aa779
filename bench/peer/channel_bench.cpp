// Prints data-channel throughput (ordered, reliable, 64 KiB messages), the CPU
// time it takes per GiB (both peers, one process) and the round-trip time of
// small messages, over loopback directly and through a local coturn with
// relay-only connections.
//   bench_peer_channel [megabytes] [lost]
// With "lost", only how long each stack takes to show a partner gone silent.
#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sys/resource.h>
#include <string>
#include <thread>
#include <vector>

#include "peer/rtc.h"
#include "turn_server.h"

namespace mr = morvanta::rtc;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

using Create = std::shared_ptr<mr::PeerConnection> (*)(const mr::Configuration&);

// User and system time of the process so far, in seconds.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

struct Link {
  std::shared_ptr<mr::PeerConnection> a, b;
  std::shared_ptr<mr::DataChannel> bulkA, pingA, bulkB, pingB;
  std::mutex mutex;

  bool Connect(const mr::Configuration& config, Create create) {
    const auto start = Clock::now();
    a = create(config);
    b = create(config);
    if (!a || !b) return false;
    auto wire = [](const std::shared_ptr<mr::PeerConnection>& from, const std::shared_ptr<mr::PeerConnection>& to) {
      std::weak_ptr<mr::PeerConnection> weak = to;
      from->onLocalDescription([weak](const mr::Description& d) {
        if (auto p = weak.lock()) {
          p->setRemoteDescription(d);
          if (d.type == "offer") p->setLocalDescription();
        }
      });
      from->onLocalCandidate([weak](const mr::Candidate& c) {
        if (auto p = weak.lock()) p->addRemoteCandidate(c);
      });
    };
    wire(a, b);
    wire(b, a);
    b->onDataChannel([this](std::shared_ptr<mr::DataChannel> ch) {
      std::lock_guard lock(mutex);
      (ch->label() == "bulk" ? bulkB : pingB) = std::move(ch);
    });
    bulkA = a->createDataChannel("bulk");
    pingA = a->createDataChannel("ping");
    if (!bulkA || !pingA || !a->setLocalDescription()) return false;
    const bool open = WaitFor(
        [&] {
          std::lock_guard lock(mutex);
          return bulkA->isOpen() && pingA->isOpen() && bulkB && pingB && bulkB->isOpen() && pingB->isOpen();
        },
        20s);
    if (open) {
      std::printf("  set-up, creation to open channels: %.0f ms\n",
                  std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return open;
  }
  ~Link() {
    if (a) a->close();
    if (b) b->close();
  }
};

void Throughput(Link& link, size_t megabytes) {
  constexpr size_t kMessage = 64 * 1024;
  const size_t total = megabytes * 1024 * 1024;
  std::atomic<size_t> received{0};
  link.bulkB->onMessage([&](std::string_view data, bool) { received += data.size(); });
  std::mutex m;
  std::condition_variable low;
  link.bulkA->setBufferedAmountLowThreshold(1 * 1024 * 1024);
  link.bulkA->onBufferedAmountLow([&] { low.notify_all(); });
  const std::string block(kMessage, 'x');
  const auto start = Clock::now();
  const double cpuStart = CpuSeconds();
  size_t sent = 0;
  while (sent < total) {
    if (link.bulkA->bufferedAmount() > 4 * 1024 * 1024) {
      std::unique_lock lock(m);
      low.wait_for(lock, 50ms);
      continue;
    }
    if (!link.bulkA->send(block, true)) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    sent += kMessage;
  }
  if (!WaitFor([&] { return received.load() >= total; }, 120s)) {
    std::printf("  throughput: timed out (%zu of %zu bytes)\n", received.load(), total);
    return;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpuStart;
  std::printf("  throughput: %zu MiB in %.2f s = %.1f MiB/s (64 KiB messages), %.1f CPU-s/GiB\n", megabytes, seconds,
              megabytes / seconds, cpu / (megabytes / 1024.0));
  link.bulkB->onMessage(nullptr);
  link.bulkA->onBufferedAmountLow(nullptr);
}

void Latency(Link& link, int rounds) {
  auto pingB = link.pingB;
  pingB->onMessage([pingB](std::string_view data, bool binary) { pingB->send(data, binary); });
  std::mutex m;
  std::condition_variable back;
  int answered = 0;
  link.pingA->onMessage([&](std::string_view, bool) {
    std::lock_guard lock(m);
    ++answered;
    back.notify_all();
  });
  std::vector<double> micros;
  const std::string msg(16, 'p');
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    if (!link.pingA->send(msg, false)) break;
    std::unique_lock lock(m);
    if (!back.wait_for(lock, 2s, [&] { return answered == i + 1; })) break;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  link.pingA->onMessage(nullptr);
  pingB->onMessage(nullptr);
  if (micros.empty()) {
    std::printf("  latency: no answers\n");
    return;
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))]; };
  std::printf("  round trip of 16-byte messages (%zu): median %.0f us, p90 %.0f us, p99 %.0f us\n", micros.size(),
              at(0.5), at(0.9), at(0.99));
}

void Run(const std::string& name, const mr::Configuration& config, Create create, size_t megabytes) {
  std::printf("%s\n", name.c_str());
  Link link;
  if (!link.Connect(config, create)) {
    std::printf("  could not connect\n");
    return;
  }
  if (auto pair = link.a->getSelectedCandidatePair()) {
    std::printf("  path: local=%s remote=%s\n", pair->local.type.c_str(), pair->remote.type.c_str());
  }
  Latency(link, 1000);
  Throughput(link, megabytes);
}

// How long each side takes to show a silent partner: a relay-only connection
// whose relay stops, as when the network goes away under a session.
void LostPeer(const std::string& name, Create create) {
  std::printf("%s\n", name.c_str());
  auto turn = mr::testing::TurnServer::Start(MORVANTA_SOURCE_DIR);
  if (!turn) {
    std::printf("  coturn not available, skipped\n");
    return;
  }
  mr::Configuration relay;
  relay.loopbackOnly = true;
  relay.iceServers.push_back(turn->Server());
  relay.iceTransportPolicy = mr::TransportPolicy::Relay;
  Link link;
  if (!link.Connect(relay, create)) {
    std::printf("  could not connect\n");
    return;
  }
  struct Seen {
    std::mutex mutex;
    std::optional<double> disconnected, failed;
  };
  auto seenA = std::make_shared<Seen>(), seenB = std::make_shared<Seen>();
  std::atomic<int64_t> stoppedAt{0};
  auto watch = [&stoppedAt](const std::shared_ptr<Seen>& seen) {
    return [seen, &stoppedAt](mr::PeerState s) {
      const int64_t stopped = stoppedAt.load();
      if (stopped == 0) return;
      const double after = (Clock::now().time_since_epoch().count() - stopped) / 1e9;
      std::lock_guard lock(seen->mutex);
      if (s == mr::PeerState::Disconnected && !seen->disconnected) seen->disconnected = after;
      if (s == mr::PeerState::Failed && !seen->failed) seen->failed = after;
    };
  };
  link.a->onStateChange(watch(seenA));
  link.b->onStateChange(watch(seenB));
  std::this_thread::sleep_for(1s);
  stoppedAt = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  turn.reset();
  WaitFor(
      [&] {
        std::lock_guard la(seenA->mutex);
        std::lock_guard lb(seenB->mutex);
        return seenA->failed && seenB->failed;
      },
      45s);
  link.a->onStateChange(nullptr);
  link.b->onStateChange(nullptr);
  auto text = [](const std::optional<double>& t) { return t ? std::to_string(*t).substr(0, 5) + " s" : std::string("-"); };
  for (auto [side, seen] : {std::pair{"offerer", seenA}, std::pair{"answerer", seenB}}) {
    std::lock_guard lock(seen->mutex);
    std::printf("  relay stopped: %s shows disconnected after %s, failed after %s (45 s watched)\n", side,
                text(seen->disconnected).c_str(), text(seen->failed).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  mr::InitLogging();
  if (argc > 2 && std::string(argv[2]) == "lost") {
    LostPeer("lost peer", &mr::CreatePeerConnection);
    mr::Cleanup(1000ms);
    return 0;
  }
  mr::Configuration direct;
  direct.loopbackOnly = true;
  auto turn = mr::testing::TurnServer::Start(MORVANTA_SOURCE_DIR);
  Run("loopback, direct", direct, &mr::CreatePeerConnection, megabytes);
  if (turn) {
    mr::Configuration relay = direct;
    relay.iceServers.push_back(turn->Server());
    relay.iceTransportPolicy = mr::TransportPolicy::Relay;
    Run("loopback, relay-only through coturn", relay, &mr::CreatePeerConnection, megabytes);
    // What the stack costs once its connections are gone (relays being released).
    const double before = CpuSeconds();
    std::this_thread::sleep_for(2s);
    std::printf("  CPU in the 2 s after the connections went: %.3f s\n", CpuSeconds() - before);
  } else {
    std::printf("relay: coturn not available, skipped\n");
  }
  const auto start = Clock::now();
  const bool ok = mr::Cleanup(1000ms);
  std::printf("cleanup: %s in %lld ms\n", ok ? "ok" : "timed out",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  return 0;
}
