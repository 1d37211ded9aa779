// Prints the throughput of one file transfer between two files links in one
// process, over loopback directly and through a local coturn with relay-only
// connections: from the moment the job is queued until the receiver verified
// the file (both hashes, the data and the rename included), and the data
// phase alone as the sender logs it. Compare with bench_peer_channel.
//   bench_files [megabytes]
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/crypto.h"
#include "files/files_link.h"
#include "net/messages.h"
#include "peer/rtc.h"
#include "turn_server.h"

namespace fs = std::filesystem;
using namespace morvanta;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Signalling between the two links inside this process, in order, on a
// thread of its own (as a socket thread would deliver it).
class Loop final : public SignalSender {
 public:
  // thread_ is declared after the mutex, condition variable, queue and stop flag, so those members
  // already exist when the delivery thread first locks the mutex in Deliver.
  Loop() : thread_([this] { Deliver(); }) {}
  // stop_ is set under the lock and the thread is joined before the members go away; Deliver
  // returns as soon as it sees stop_, so any messages still queued are dropped.
  ~Loop() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // to is weak, so a Loop does not keep its link alive; once the link is gone, lock() fails and
  // late messages are discarded.
  std::weak_ptr<FilesLink> to;
  // The JSON is parsed on the caller's thread, and an unparseable message returns false without
  // being queued; the handler runs later, on this Loop's thread, in the order the messages were
  // sent.
  bool SendSignal(const std::string& json) override {
    SigMessage m;
    if (!ParseSignalMessage(json, m)) return false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(m));
    }
    cv_.notify_all();
    return true;
  }

 private:
  // The lock is released around HandleFilesSignal, so senders can queue more messages while a
  // handler runs, including a handler that signals back through SendSignal.
  void Deliver() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // The predicate covers notifications that arrive before the wait begins, as well as spurious
      // wakeups.
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      SigMessage m = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (auto link = to.lock()) link->HandleFilesSignal(m);
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<SigMessage> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// Every connection gets the one configuration captured here, whatever the Json and bool arguments
// to makeConfiguration are.
PeerBackend Backend(rtc::Configuration config) {
  PeerBackend b;
  b.makeConfiguration = [config](const Json&, bool) -> std::optional<rtc::Configuration> { return config; };
  b.createConnection = [](const rtc::Configuration& c) { return rtc::CreatePeerConnection(c); };
  return b;
}

// The two links are wired crosswise: the host signals through toViewer, whose target is the
// viewer, and the viewer through toHost. Both E2E contexts get the same 32-byte key and the same
// two strings.
void Run(const char* name, const rtc::Configuration& config, const fs::path& source, const fs::path& inbox) {
  std::printf("%s\n", name);
  const std::string key(32, 'k');
  E2eContext hostE2e, viewerE2e;
  hostE2e.Set(AsBytes(key), "nh", "nv");
  viewerE2e.Set(AsBytes(key), "nh", "nv");
  SessionState hostState, viewerState;
  // The Loops are declared before the links, so they are destroyed after them; their weak targets
  // then simply stop locking.
  Loop toHost, toViewer;
  std::atomic<bool> received{false};

  FilesLinkPorts h;
  h.role = Role::Host;
  h.signalling = &toViewer;
  h.backend = Backend(config);
  h.e2e = &hostE2e;
  h.session = &hostState;
  // The host accepts every session, always serves, never asks for a relay, and writes each
  // received file into inbox whatever its name.
  h.incomingSession = [] { return true; };
  h.mayServe = [] { return true; };
  h.relayRequested = [] { return false; };
  h.hostDestination = [inbox](const std::string&) { return inbox; };
  // Sets the atomic flag that the timing loop below polls every 5 ms.
  h.fileReceived = [&](const fs::path&) { received = true; };
  auto host = std::make_shared<FilesLink>(h);

  FilesLinkPorts v;
  v.role = Role::Viewer;
  v.signalling = &toHost;
  v.backend = Backend(config);
  v.e2e = &viewerE2e;
  v.session = &viewerState;
  v.relayRequested = [] { return false; };
  auto viewer = std::make_shared<FilesLink>(v);
  // The targets are set only after both links exist; a message delivered before this would be
  // dropped.
  toHost.to = host;
  toViewer.to = viewer;

  viewer->StartFilesConnection(true);
  if (!viewer->WaitFilesReady(20s)) {
    std::printf("  could not connect\n");
  } else {
    // Timing starts before EnqueueSend, so queueing is included; with 5 ms polling the result is
    // good to about 5 ms, and the loop gives up after 600 s.
    const auto start = Clock::now();
    viewer->EnqueueSend(SendJob{{source}, ""});
    while (!received && Clock::now() - start < 600s) std::this_thread::sleep_for(5ms);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Each unit of the argument is one 1<<20-byte block, so the default 1024 gives 1024 MiB.
    const double mib = static_cast<double>(fs::file_size(source)) / (1024.0 * 1024.0);
    if (received)
      std::printf("  queued to verified: %.0f MiB in %.2f s = %.1f MiB/s\n", mib, seconds, mib / seconds);
    else
      std::printf("  no verified file after %.0f s\n", seconds);
  }
  viewer->Shutdown();
  host->Shutdown();
  // The error_code overload of remove_all reports a failure in ec instead of throwing.
  std::error_code ec;
  fs::remove_all(inbox, ec);
  std::this_thread::sleep_for(200ms);
}

}  // namespace

int main(int argc, char** argv) {
  // Default 1024 blocks; strtoul yields 0 for a non-numeric argument, which gives an empty
  // payload.
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  std::string pattern = (fs::temp_directory_path() / "mr-files-bench-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in the buffer in place, which is why pattern is a mutable string.
  const fs::path dir = mkdtemp(pattern.data());
  const fs::path source = dir / "payload.bin";
  {
    std::ofstream out(source, std::ios::binary);
    // The flip at m % block.size() accumulates, so block m differs from block m-1 in byte m; for
    // example, block 1 has bytes 0 and 1 flipped, and block 2 has bytes 0, 1 and 2 flipped.
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 11);
    for (size_t m = 0; m < megabytes; ++m) {
      block[m % block.size()] ^= 0x5a;
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // The relay run copies this configuration, adds the TURN server and sets the Relay policy, so
  // only relayed candidates are used.
  rtc::Configuration direct;
  direct.loopbackOnly = true;
  Run("loopback, direct", direct, source, dir / "inbox-direct");
  // Start yields an empty result when coturn cannot run, and the relay measurement is then
  // skipped.
  if (auto turn = rtc::testing::TurnServer::Start(MORVANTA_SOURCE_DIR)) {
    rtc::Configuration relay = direct;
    relay.iceServers.push_back(turn->Server());
    relay.iceTransportPolicy = rtc::TransportPolicy::Relay;
    Run("loopback, relay-only through coturn", relay, source, dir / "inbox-relay");
  } else {
    std::printf("relay: coturn not available, skipped\n");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Cleanup is given at most 1000 ms; the output says whether it finished within that time.
  std::printf("cleanup %s\n", rtc::Cleanup(1000ms) ? "ok" : "timed out");
  return 0;
}
