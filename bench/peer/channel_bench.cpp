// Prints data-channel throughput (ordered, reliable, 64 KiB messages), the CPU
// time it takes per GiB (both peers, one process) and the round-trip time of
// small messages, over loopback directly and through a local coturn with
// relay-only connections.
//   bench_peer_channel [megabytes] [lost|split]
// With "lost", only how long the stack takes to show a partner gone silent;
// with "split", the same figures with one peer per process.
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
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "peer/rtc.h"
#include "turn_server.h"

namespace mr = morvanta::rtc;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Checks `done` about once a millisecond until it is true or `bound` has passed, and returns false
// only on timeout. Connect, Throughput, LostPeer and TwoProcesses all wait through it.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

using Create = std::shared_ptr<mr::PeerConnection> (*)(const mr::Configuration&);

// User and system time of the waited-for children so far, in seconds.
double ChildCpuSeconds() {
  rusage u{};
  // RUSAGE_CHILDREN counts only children already reaped, so TwoProcesses must waitpid its child
  // before the figure includes it.
  getrusage(RUSAGE_CHILDREN, &u);
  // A timeval becomes seconds: for example, 2 s and 500000 us give 2.5.
  auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// User and system time of the process so far, in seconds.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Two peers in one process. `a` offers and creates both channels; `b` receives them through
// onDataChannel on a library thread. `mutex` guards bulkB and pingB, which that callback assigns
// while Connect polls them.
struct Link {
  std::shared_ptr<mr::PeerConnection> a, b;
  std::shared_ptr<mr::DataChannel> bulkA, pingA, bulkB, pingB;
  std::mutex mutex;

  // Creates both peers, passes each one's descriptions and candidates straight to the other, and
  // starts the offer from `a`. It then waits up to 20 s for all four channel ends to be open. It
  // returns false if a peer or a channel could not be made, or if the wait ran out.
  bool Connect(const mr::Configuration& config, Create create) {
    const auto start = Clock::now();
    a = create(config);
    b = create(config);
    if (!a || !b) return false;
    // Each callback holds only a weak pointer to the other peer, so neither peer's callbacks own
    // its partner. When an offer arrives, the receiver's setLocalDescription produces the answer,
    // and that answer comes back to `from` through the same wiring in the other direction.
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
    // A channel labelled "bulk" goes to bulkB; any other label goes to pingB.
    b->onDataChannel([this](std::shared_ptr<mr::DataChannel> ch) {
      std::lock_guard lock(mutex);
      (ch->label() == "bulk" ? bulkB : pingB) = std::move(ch);
    });
    bulkA = a->createDataChannel("bulk");
    pingA = a->createDataChannel("ping");
    // The offer goes out only after both channels exist on `a`.
    if (!bulkA || !pingA || !a->setLocalDescription()) return false;
    const bool open = WaitFor(
        [&] {
          std::lock_guard lock(mutex);
          // The check runs under `mutex` because bulkB and pingB may still be empty or being set
          // from b's callback.
          return bulkA->isOpen() && pingA->isOpen() && bulkB && pingB && bulkB->isOpen() && pingB->isOpen();
        },
        20s);
    if (open) {
      std::printf("  set-up, creation to open channels: %.0f ms\n",
                  std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return open;
  }
  // Closing both peers here ends their callbacks. The callbacks capture `this` and `mutex`, which
  // are about to be destroyed.
  ~Link() {
    if (a) a->close();
    if (b) b->close();
  }
};

// Sends `megabytes` MiB from bulkA to bulkB as 64 KiB binary messages, then waits until the
// receiver has counted every byte. Time and CPU run from the first send to the last byte received.
void Throughput(Link& link, size_t megabytes) {
  constexpr size_t kMessage = 64 * 1024;
  // For example, 256 MiB gives 268435456 bytes, which is 4096 messages.
  const size_t total = megabytes * 1024 * 1024;
  std::atomic<size_t> received{0};
  // An atomic, because the library thread adds to it while this thread reads it.
  link.bulkB->onMessage([&](std::string_view data, bool) { received += data.size(); });
  std::mutex m;
  std::condition_variable low;
  // Sending pauses while more than 4 MiB is queued and resumes when the queue drains to 1 MiB.
  // This keeps the sender from buffering the whole transfer.
  link.bulkA->setBufferedAmountLowThreshold(1 * 1024 * 1024);
  link.bulkA->onBufferedAmountLow([&] { low.notify_all(); });
  const std::string block(kMessage, 'x');
  const auto start = Clock::now();
  const double cpuStart = CpuSeconds();
  size_t sent = 0;
  while (sent < total) {
    if (link.bulkA->bufferedAmount() > 4 * 1024 * 1024) {
      std::unique_lock lock(m);
      // The 50 ms bound also covers a notification that comes before this wait starts, because the
      // callback notifies without taking `m`.
      low.wait_for(lock, 50ms);
      continue;
    }
    // A refused send is retried after 1 ms and is not counted toward `sent`.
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
  // Both peers run in this process, so this CPU time covers sending and receiving.
  const double cpu = CpuSeconds() - cpuStart;
  std::printf("  throughput: %zu MiB in %.2f s = %.1f MiB/s (64 KiB messages), %.1f CPU-s/GiB\n", megabytes, seconds,
              megabytes / seconds, cpu / (megabytes / 1024.0));
  // Removes the callbacks that capture this function's locals.
  link.bulkB->onMessage(nullptr);
  link.bulkA->onBufferedAmountLow(nullptr);
}

// B echoes each message on the ping channel. A sends a 16-byte text message and waits up to 2 s
// for reply number i + 1. The loop stops at the first send failure or missed reply, so fewer than
// `rounds` samples can come back.
void Latency(Link& link, int rounds) {
  auto pingB = link.pingB;
  // The echo callback captures its own copy of the pointer instead of reading it from `link`.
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
    // Replies are counted, not matched: round i is complete once i + 1 replies have arrived in
    // total.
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
  // The quantile index is floor(q * n), capped at n - 1. With n = 1000, q = 0.5 picks index 500
  // and q = 0.99 picks index 990.
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))]; };
  std::printf("  round trip of 16-byte messages (%zu): median %.0f us, p90 %.0f us, p99 %.0f us\n", micros.size(),
              at(0.5), at(0.9), at(0.99));
}

// Connects a fresh Link, reports the chosen path, then measures latency with 1000 rounds and after
// that the bulk throughput. When `link` leaves scope, both peers close.
void Run(const std::string& name, const mr::Configuration& config, Create create, size_t megabytes) {
  std::printf("%s\n", name.c_str());
  Link link;
  if (!link.Connect(config, create)) {
    std::printf("  could not connect\n");
    return;
  }
  if (auto pair = link.a->getSelectedCandidatePair()) {
    // The candidate type on each end shows whether traffic went direct or through the relay.
    std::printf("  path: local=%s remote=%s\n", pair->local.type.c_str(), pair->remote.type.c_str());
  }
  Latency(link, 1000);
  Throughput(link, megabytes);
}

// How long each side takes to show a silent partner: a relay-only connection
// whose relay stops, as when the network goes away under a session.
void LostPeer(const std::string& name, Create create) {
  std::printf("%s\n", name.c_str());
  // `turn` owns the coturn instance; resetting it later stops the relay under the live connection.
  auto turn = mr::testing::TurnServer::Start(MORVANTA_SOURCE_DIR);
  if (!turn) {
    std::printf("  coturn not available, skipped\n");
    return;
  }
  mr::Configuration relay;
  relay.loopbackOnly = true;
  relay.iceServers.push_back(turn->Server());
  // Relay-only, so the single path runs through coturn and stopping it cuts the connection.
  relay.iceTransportPolicy = mr::TransportPolicy::Relay;
  Link link;
  if (!link.Connect(relay, create)) {
    std::printf("  could not connect\n");
    return;
  }
  // Holds the first time, in seconds after the stop, at which one side reached each state.
  struct Seen {
    std::mutex mutex;
    std::optional<double> disconnected, failed;
  };
  auto seenA = std::make_shared<Seen>(), seenB = std::make_shared<Seen>();
  // Zero means the relay still runs. State changes until then are ignored, so a state reached
  // during set-up is not recorded.
  std::atomic<int64_t> stoppedAt{0};
  auto watch = [&stoppedAt](const std::shared_ptr<Seen>& seen) {
    return [seen, &stoppedAt](mr::PeerState s) {
      const int64_t stopped = stoppedAt.load();
      if (stopped == 0) return;
      // The stop time and the current clock count are subtracted, then divided by 1e9 to give
      // seconds.
      const double after = (Clock::now().time_since_epoch().count() - stopped) / 1e9;
      std::lock_guard lock(seen->mutex);
      // Only the first Disconnected and the first Failed are kept; later repeats leave them as
      // they are.
      if (s == mr::PeerState::Disconnected && !seen->disconnected) seen->disconnected = after;
      if (s == mr::PeerState::Failed && !seen->failed) seen->failed = after;
    };
  };
  link.a->onStateChange(watch(seenA));
  link.b->onStateChange(watch(seenB));
  // The connection runs for 1 s before the stop is stamped and the relay goes away.
  std::this_thread::sleep_for(1s);
  stoppedAt = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  turn.reset();
  // Waits up to 45 s for both sides to report Failed. A side that never does is printed as "-".
  WaitFor(
      [&] {
        // The two mutexes are always taken in the order A then B here, and each callback takes
        // only one of them.
        std::lock_guard la(seenA->mutex);
        std::lock_guard lb(seenB->mutex);
        return seenA->failed && seenB->failed;
      },
      45s);
  // Removes the callbacks before `stoppedAt`, which they hold by reference, goes out of scope.
  link.a->onStateChange(nullptr);
  link.b->onStateChange(nullptr);
  // to_string gives six decimals, and the first five characters are kept: 3.141593 becomes "3.141"
  // and 12.5 becomes "12.50".
  auto text = [](const std::optional<double>& t) { return t ? std::to_string(*t).substr(0, 5) + " s" : std::string("-"); };
  for (auto [side, seen] : {std::pair{"offerer", seenA}, std::pair{"answerer", seenB}}) {
    std::lock_guard lock(seen->mutex);
    std::printf("  relay stopped: %s shows disconnected after %s, failed after %s (45 s watched)\n", side,
                text(seen->disconnected).c_str(), text(seen->failed).c_str());
  }
}


// --- one peer per process ---------------------------------------------------
// The answerer runs in a child process (this program again); descriptions and
// candidates cross two pipes as frames "<kind> <a> <length>\n<bytes>".

struct Pipe {
  // `in` is read from and `out` is written to; -1 means not set.
  int in = -1, out = -1;
  std::mutex writeMutex;
  // A candidate with mid "0" and a 40-byte text is sent as "C 0 40\n" followed by the 40 bytes. An
  // empty `a` is written as "-", so the head always has three fields. `writeMutex` keeps frames
  // written from different callback threads from interleaving. A failed write drops the rest of
  // that frame.
  void Write(char kind, const std::string& a, const std::string& bytes) {
    const std::string head = std::string(1, kind) + " " + (a.empty() ? "-" : a) + " " + std::to_string(bytes.size()) + "\n";
    std::lock_guard lock(writeMutex);
    for (const std::string* part : {&head, &bytes}) {
      size_t done = 0;
      while (done < part->size()) {
        const ssize_t n = ::write(out, part->data() + done, part->size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    }
  }
  // False at the end of the stream.
  bool Read(char& kind, std::string& a, std::string& bytes) {
    // The head is read one byte at a time up to the newline, so none of the body is consumed
    // early.
    std::string head;
    char c = 0;
    while (true) {
      if (::read(in, &c, 1) != 1) return false;
      if (c == '\n') break;
      head.push_back(c);
    }
    char k = 0;
    char word[256] = {};
    size_t length = 0;
    // A head that does not parse into three fields, or that announces more than 1 MiB (1048576
    // bytes), ends the stream as if it had closed.
    if (std::sscanf(head.c_str(), "%c %255s %zu", &k, word, &length) != 3 || length > (1u << 20)) return false;
    kind = k;
    // A "-" is turned back into an empty `a`, undoing what Write did.
    a = std::string(word) == "-" ? std::string() : word;
    bytes.assign(length, '\0');
    size_t done = 0;
    // Loops until the whole body has arrived; an early end or error returns false.
    while (done < length) {
      const ssize_t n = ::read(in, bytes.data() + done, length - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
};

void SendSignalling(const std::shared_ptr<mr::PeerConnection>& pc, Pipe& pipe) {
  // The callbacks keep a reference to `pipe`, so the pipe must outlive them.
  pc->onLocalDescription([&pipe](const mr::Description& d) { pipe.Write('D', d.type, d.sdp); });
  pc->onLocalCandidate([&pipe](const mr::Candidate& c) { pipe.Write('C', c.mid, c.candidate); });
}

// Applies what the partner signals until the pipe ends.
std::thread TakeSignalling(const std::shared_ptr<mr::PeerConnection>& pc, Pipe& pipe) {
  // The thread keeps its own copy of `pc` and stops when Read returns false, either at end of
  // stream or on a frame it rejects. An offer is answered at once; the answer then goes back
  // through the callback that SendSignalling installed.
  return std::thread([pc, &pipe] {
    char kind = 0;
    std::string a, bytes;
    while (pipe.Read(kind, a, bytes)) {
      if (kind == 'D') {
        pc->setRemoteDescription(mr::Description{a, bytes});
        if (a == "offer") pc->setLocalDescription();
      } else if (kind == 'C') {
        // Fields come back in the order Write('C', mid, candidate) sent them: the candidate text
        // from the body and the mid from the head.
        pc->addRemoteCandidate(mr::Candidate{bytes, a});
      }
    }
  });
}

// The child: answers, counts what the bulk channel brings and says "done"
// on it once `total` bytes are in; echoes the ping channel.
int ChildPeer(const mr::Configuration& config, size_t total) {
  Pipe pipe;
  // The parent mapped the pipe into standard input and output before it ran this program again.
  pipe.in = STDIN_FILENO;
  // The frames keep the pipe; log lines go to standard error instead.
  pipe.out = dup(STDOUT_FILENO);
  // After this, anything printed on standard output goes to standard error. Frames use the
  // duplicate made just above.
  dup2(STDERR_FILENO, STDOUT_FILENO);
  auto pc = mr::CreatePeerConnection(config);
  if (!pc) return 1;
  // exchange lets only the first message that reaches `total` send "done", even if more bytes
  // arrive afterwards.
  std::atomic<bool> finished{false};
  std::mutex m;
  std::vector<std::shared_ptr<mr::DataChannel>> channels;
  auto received = std::make_shared<std::atomic<size_t>>(0);
  pc->onDataChannel([&](std::shared_ptr<mr::DataChannel> ch) {
    // The callback holds the channel weakly, so it does not own the channel it belongs to;
    // `channels` keeps each channel alive.
    std::weak_ptr<mr::DataChannel> weak = ch;
    if (ch->label() == "bulk") {
      ch->onMessage([weak, received, total, &finished](std::string_view data, bool) {
        // For example, with total 268435456, the message that brings the count to that figure
        // sends "done" back on bulk; the parent stops its transfer clock when it sees it.
        if ((*received += data.size()) >= total && !finished.exchange(true))
          if (auto c = weak.lock()) c->send("done", false);
      });
    } else {
      ch->onMessage([weak](std::string_view data, bool binary) {
        if (auto c = weak.lock()) c->send(data, binary);
      });
    }
    std::lock_guard lock(m);
    channels.push_back(std::move(ch));
  });
  SendSignalling(pc, pipe);
  std::thread reader = TakeSignalling(pc, pipe);
  reader.join();  // the parent closes its end when it is done
  pc->close();
  // Waits at most one second for the library to shut down.
  mr::Cleanup(1000ms);
  return 0;
}

void TwoProcesses(const std::string& name, const mr::Configuration& config, const char* self, size_t megabytes,
                  const std::vector<std::string>& childArgs) {
  std::printf("%s\n", name.c_str());
  // Flushed so that output still buffered is not copied into the forked child.
  std::fflush(stdout);
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
  // Children that already finished are included here too, so the difference at the end counts only
  // this run's child.
  const double cpuStart = CpuSeconds() + ChildCpuSeconds();
  const pid_t child = fork();
  // In the child, the pipe ends become standard input and output and all four original descriptors
  // are closed. The child then replaces itself with this program; exit code 127 means execv
  // failed.
  if (child == 0) {
    dup2(toChild[0], STDIN_FILENO);
    dup2(fromChild[1], STDOUT_FILENO);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
    // argv is the program path, then `childArgs`, then a null terminator. execv takes non-const
    // pointers, hence the casts.
    std::vector<char*> argv{const_cast<char*>(self)};
    for (const auto& a : childArgs) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(self, argv.data());
    _exit(127);
  }
  // The parent closes the ends it does not use, so its reader sees end of stream once the child's
  // write end closes when the child exits.
  close(toChild[0]);
  close(fromChild[1]);
  Pipe pipe;
  pipe.in = fromChild[0];
  pipe.out = toChild[1];
  {
    const auto start = Clock::now();
    auto pc = mr::CreatePeerConnection(config);
    auto bulk = pc->createDataChannel("bulk");
    auto ping = pc->createDataChannel("ping");
    SendSignalling(pc, pipe);
    std::thread reader = TakeSignalling(pc, pipe);
    std::atomic<bool> done{false};
    std::mutex m;
    std::condition_variable back;
    int answered = 0;
    bulk->onMessage([&](std::string_view data, bool) {
      if (data == "done") done = true;
    });
    ping->onMessage([&](std::string_view, bool) {
      std::lock_guard lock(m);
      ++answered;
      back.notify_all();
    });
    // The offer starts only after the callbacks above are in place.
    pc->setLocalDescription();
    // Only this side's channels are checked; the child signals nothing about its own.
    if (WaitFor([&] { return bulk->isOpen() && ping->isOpen(); }, 20s)) {
      std::printf("  set-up, creation to open channels: %.0f ms\n",
                  std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      std::vector<double> micros;
      const std::string msg(16, 'p');
      for (int i = 0; i < 1000; ++i) {
        const auto t0 = Clock::now();
        if (!ping->send(msg, false)) break;
        std::unique_lock lock(m);
        if (!back.wait_for(lock, 2s, [&] { return answered == i + 1; })) break;
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      if (!micros.empty()) {
        std::sort(micros.begin(), micros.end());
        std::printf("  round trip of 16-byte messages (%zu): median %.0f us, p99 %.0f us\n", micros.size(),
                    micros[micros.size() / 2], micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]);
      }
      constexpr size_t kMessage = 64 * 1024;
      const size_t total = megabytes * 1024 * 1024;
      const std::string block(kMessage, 'x');
      const auto t0 = Clock::now();
      size_t sent = 0;
      while (sent < total) {
        // With no low-threshold callback here, both a full queue and a refused send simply retry
        // after 1 ms.
        if (bulk->bufferedAmount() > 4 * 1024 * 1024 || !bulk->send(block, true)) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        sent += kMessage;
      }
      // The time includes the trip of the child's "done" reply back to this process.
      if (WaitFor([&] { return done.load(); }, 120s)) {
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("  throughput: %zu MiB in %.2f s = %.1f MiB/s (64 KiB messages)\n", megabytes, seconds,
                    megabytes / seconds);
      } else {
        std::printf("  throughput: timed out\n");
      }
    } else {
      std::printf("  could not connect\n");
    }
    // These callbacks capture locals of this block, so they are removed before the block ends.
    bulk->onMessage(nullptr);
    ping->onMessage(nullptr);
    close(pipe.out);  // the child ends its reader, closes and exits
    int status = 0;
    // Reaping the child makes its CPU time appear in ChildCpuSeconds.
    waitpid(child, &status, 0);
    close(pipe.in);
    reader.join();
    pc->close();
  }
  std::printf("  CPU of both processes, whole run (set-up, round trips, transfer): %.1f CPU-s/GiB\n",
              (CpuSeconds() + ChildCpuSeconds() - cpuStart) / (megabytes / 1024.0));
}

}  // namespace

int main(int argc, char** argv) {
  // The size defaults to 256 MiB. The child receives the same figure, so it knows the total to
  // count to.
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  // The child of the two-process mode: "<megabytes> child [turn port user password]".
  if (argc > 2 && std::string(argv[2]) == "child") {
    mr::Configuration config;
    config.loopbackOnly = true;
    // The relay form has seven arguments: size, "child", port, user, password and a trailing
    // "relay". Without that last word, the child connects directly.
    if (argc > 6) {
      mr::IceServer turn;
      turn.hostname = "127.0.0.1";
      turn.port = static_cast<uint16_t>(std::strtoul(argv[3], nullptr, 10));
      turn.type = mr::IceServer::Type::Turn;
      turn.username = argv[4];
      turn.password = argv[5];
      config.iceServers.push_back(turn);
      config.iceTransportPolicy = mr::TransportPolicy::Relay;
    }
    // MiB are turned into the byte count that ChildPeer compares against.
    return ChildPeer(config, megabytes * 1024 * 1024);
  }
  if (argc > 2 && std::string(argv[2]) == "split") {
    mr::Configuration direct;
    direct.loopbackOnly = true;
    const std::string mb = std::to_string(megabytes);
    TwoProcesses("one peer per process, loopback, direct", direct, argv[0], megabytes, {mb, "child"});
    // coturn runs until the end of this block, which covers the whole relay run.
    if (auto turn = mr::testing::TurnServer::Start(MORVANTA_SOURCE_DIR)) {
      mr::Configuration relay = direct;
      const mr::IceServer server = turn->Server();
      relay.iceServers.push_back(server);
      relay.iceTransportPolicy = mr::TransportPolicy::Relay;
      TwoProcesses("one peer per process, loopback, relay-only through coturn", relay, argv[0], megabytes,
                   {mb, "child", std::to_string(server.port), server.username, server.password, "relay"});
    } else {
      std::printf("relay: coturn not available, skipped\n");
    }
    mr::Cleanup(1000ms);
    return 0;
  }
  if (argc > 2 && std::string(argv[2]) == "lost") {
    LostPeer("lost peer", &mr::CreatePeerConnection);
    mr::Cleanup(1000ms);
    return 0;
  }
  mr::Configuration direct;
  direct.loopbackOnly = true;
  // coturn is started before the direct run and kept until main returns.
  auto turn = mr::testing::TurnServer::Start(MORVANTA_SOURCE_DIR);
  Run("loopback, direct", direct, &mr::CreatePeerConnection, megabytes);
  if (turn) {
    mr::Configuration relay = direct;
    relay.iceServers.push_back(turn->Server());
    relay.iceTransportPolicy = mr::TransportPolicy::Relay;
    Run("loopback, relay-only through coturn", relay, &mr::CreatePeerConnection, megabytes);
    // What the stack costs once its connections are gone (relays being released).
    const double before = CpuSeconds();
    // Any CPU spent in these 2 s comes from the stack's own threads, since this thread only
    // sleeps.
    std::this_thread::sleep_for(2s);
    std::printf("  CPU in the 2 s after the connections went: %.3f s\n", CpuSeconds() - before);
  } else {
    std::printf("relay: coturn not available, skipped\n");
  }
  const auto start = Clock::now();
  // Cleanup reports false if the library did not finish within 1000 ms; the time it took is
  // printed either way.
  const bool ok = mr::Cleanup(1000ms);
  std::printf("cleanup: %s in %lld ms\n", ok ? "ok" : "timed out",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  return 0;
}
