// Load on one morvanta-server instance: N host sockets held open at once, and
// M of them paired with viewers that relay signalling messages back and
// forth, first paced (a round trip every MS per pair), then as fast as the
// replies allow. Prints the registration time, the connections held, the relay
// latency (p50/p99), the server's CPU per 1000 relayed messages, its resident
// memory per connection and the descriptor limits that bound the run. The
// sockets come from many loopback addresses, one per /24 network, since one
// address runs out of ports towards one server port near 28 000. Loopback
// only; bounded in count and time.
//
//   bench_server_load [--hosts N] [--pairs M] [--messages K] [--interval-ms MS]
//                     [--sources S] [--time-limit SECONDS]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "core/json.h"
#include "load_client.h"
#include "server/registry.h"

using namespace morvanta;
using namespace morvanta::bench;

namespace {

// CPU seconds (user + system) the process has used so far.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int OpenDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Connection k's source address: one per /24 network (127.1.0.1,
// 127.1.1.1, ...), `sources` of them in turn. Users come from many networks,
// and the server's per-network limits (pending handshakes, wrong passwords)
// are meant for one network, not for the whole load.
std::string SourceAddress(size_t k, int sources) {
  size_t n = k % static_cast<size_t>(sources);
  return "127." + std::to_string(1 + n / 256) + "." + std::to_string(n % 256) + ".1";
}

}  // namespace

int main(int argc, char** argv) {
  int hosts = 10000, pairs = 100, messages = 50, timeLimit = 300, intervalMs = 100, sources = 1000;
  std::string serverBin = MORVANTA_SERVER_BIN;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--hosts") hosts = std::clamp(v, 1, 1000000);
    else if (a == "--pairs") pairs = std::clamp(v, 0, 10000);
    else if (a == "--messages") messages = std::clamp(v, 1, 100000);
    else if (a == "--interval-ms") intervalMs = std::clamp(v, 1, 10000);
    else if (a == "--sources") sources = std::clamp(v, 1, 254 * 256);
    else if (a == "--time-limit") timeLimit = std::clamp(v, 10, 3600);
    else if (a == "--server") serverBin = argv[i + 1];
  }
  pairs = std::min(pairs, hosts);
  const int requestedHosts = hosts;

  // The client holds one descriptor per socket, as the server does; both get
  // this process's limit (the server inherits it and raises its own soft
  // limit to the hard one the same way).
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  const rlim_t softBefore = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  getrlimit(RLIMIT_NOFILE, &lim);
  // The server keeps 64 descriptors for itself below its limit; we keep 100.
  const long fit = static_cast<long>(lim.rlim_cur) - pairs - 200;
  if (lim.rlim_cur != RLIM_INFINITY && fit < hosts) {
    hosts = static_cast<int>(std::max(1L, fit));
    std::printf("descriptor limit %lu (hard; soft was %lu): hosts reduced to %d\n",
                static_cast<unsigned long>(lim.rlim_cur), static_cast<unsigned long>(softBefore), hosts);
  }
  signal(SIGPIPE, SIG_IGN);

  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("morvanta_server_load_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string pki = (dir / "pki").string();
  if (std::system((std::string(MORVANTA_SOURCE_DIR) + "/scripts/dev-pki " + pki + " >/dev/null").c_str()) != 0) {
    std::printf("dev-pki failed\n");
    return 1;
  }

  // Identities straight into the server's store: registration is not what is measured.
  std::string db = (dir / "load.db").string();
  std::vector<Identity> hostIds, viewerIds;
  {
    std::string error;
    auto reg = server::Registry::Open(db, error);
    if (!reg) {
      std::printf("%s\n", error.c_str());
      return 1;
    }
    for (int i = 0; i < hosts + pairs; ++i) {
      auto id = reg->Register("bench", 0, error);
      if (!id) {
        std::printf("%s\n", error.c_str());
        return 1;
      }
      (i < hosts ? hostIds : viewerIds).push_back({id->id, id->secret});
    }
  }

  int out[2];
  if (pipe(out) != 0) return 1;
  pid_t server = fork();
  if (server == 0) {
    dup2(out[1], 1);
    close(out[0]);
    std::string maxConn = std::to_string(hosts + pairs + 100);
    // The anti-abuse limits stay at their defaults except where one client
    // machine stands for many users: the flood limit (the saturated run sends
    // far more than a user would) and the handshake rate.
    execl(serverBin.c_str(), serverBin.c_str(), "--listen", "127.0.0.1:0", "--cert", (pki + "/server.pem").c_str(),
          "--key", (pki + "/server.key").c_str(), "--db", db.c_str(), "--handshake-limit", "100000000",
          "--flood-limit", "100000", "--hello-timeout", "120", "--max-connections", maxConn.c_str(), nullptr);
    _exit(127);
  }
  close(out[1]);
  FILE* serverOut = fdopen(out[0], "r");
  uint16_t port = 0;
  char line[512];
  std::string serverNotes;
  while (std::fgets(line, sizeof line, serverOut)) {
    unsigned p = 0;
    if (std::strstr(line, "lowered")) serverNotes += line;
    if (std::sscanf(line, "listening on 127.0.0.1:%u", &p) == 1) {
      port = static_cast<uint16_t>(p);
      break;
    }
  }
  if (!port) {
    std::printf("server did not start\n");
    return 1;
  }
  // Keep draining the server's log so it never blocks on a full pipe; keep
  // what is not a plain open or close, which says why sockets went.
  std::vector<std::string> serverLog;
  size_t serverLogOther = 0;
  std::mutex serverLogMutex;
  std::thread drain([&, serverOut] {
    char text[1024];
    while (std::fgets(text, sizeof text, serverOut)) {
      std::string l = text;
      if (l.find("] conn ") != std::string::npos &&
          (l.find(" open: ") != std::string::npos || l.find(" closed\n") != std::string::npos))
        continue;
      std::lock_guard lock(serverLogMutex);
      if (serverLog.size() < 8) serverLog.push_back(l);
      else ++serverLogOther;
    }
  });
  long rssBase = RssKb(server);

  net::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);  // loopback load only; the tests check the certificate
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeLimit);

  // Phase 1: hosts, 64 handshakes in flight.
  std::vector<std::shared_ptr<Client>> hostClients(static_cast<size_t>(hosts));
  int registered = 0, failed = 0, next = 0, inflight = 0;
  const int window = 64;
  std::function<void()> launch;
  Client::Handler hostHandler = [&](Client& c, const Json& m) {
    std::string type = GetString(m, "type");
    if (type == "registered") {
      ++registered;
      --inflight;
      launch();
    } else if (type == "auth-request") {
      c.Send(DumpCompact(Json{{"type", "auth-challenge"}, {"nh", std::string(32, 'a')}}));
    } else if (type == "auth-proof") {
      c.Send(DumpCompact(Json{{"type", "accept"}}));
    } else if (type == "candidate") {
      // Echo the viewer's stamp: the viewer measures the round trip.
      c.Send(DumpCompact(Json{{"type", "candidate"}, {"candidate", GetString(m, "candidate", "0")}, {"mid", "0"}}));
    }
  };
  launch = [&] {
    while (inflight < window && next < hosts && std::chrono::steady_clock::now() < deadline) {
      size_t i = static_cast<size_t>(next++);
      ++inflight;
      hostClients[i] = std::make_shared<Client>(ioc, ctx);
      hostClients[i]->Start(
          port, "/ws?id=" + hostIds[i].id + "&role=host",
          [&, i](Client& c, bool ok) {
            if (!ok) {
              ++failed;
              --inflight;
              launch();
              return;
            }
            c.Send(DumpCompact(Json{{"type", "hello"}, {"dev", hostIds[i].id}, {"secret", hostIds[i].secret}}));
          },
          hostHandler, SourceAddress(i, sources));
    }
  };
  const double cpu0 = CpuSeconds(server);
  auto t0 = std::chrono::steady_clock::now();
  launch();
  while ((registered + failed < hosts) && std::chrono::steady_clock::now() < deadline) {
    ioc.run_for(std::chrono::milliseconds(100));
    if (next >= hosts && inflight == 0) break;
  }
  double connectSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpuRegister = CpuSeconds(server) - cpu0;
  long rssHosts = RssKb(server);
  // What the held sockets cost while nothing is relayed, taken out of the
  // relay runs' CPU below.
  const double idleCpu0 = CpuSeconds(server);
  const auto idleT0 = std::chrono::steady_clock::now();
  ioc.run_for(std::chrono::seconds(5));
  const double idleCpuPerSecond =
      (CpuSeconds(server) - idleCpu0) / std::chrono::duration<double>(std::chrono::steady_clock::now() - idleT0).count();

  // Phase 2: pairs. One way = half the round trip. Paced first (the load at
  // which latency is measured: queueing we cause ourselves is not the
  // server's latency), then saturated (the capacity).
  struct Pair {
    std::shared_ptr<Client> viewer;
    bool ready = false;
    int count = 0;
    std::unique_ptr<net::steady_timer> timer;
  };
  struct Run {
    std::vector<double> oneWayUs;
    double seconds = 0, cpuSeconds = 0;
    int done = 0;
  };
  std::vector<Pair> pairState(static_cast<size_t>(std::min(pairs, registered)));
  Run* current = nullptr;
  int pacedInterval = intervalMs;
  std::chrono::steady_clock::time_point runStart;
  auto sendStamp = [](Client& c) {
    c.Send(DumpCompact(Json{{"type", "candidate"}, {"candidate", std::to_string(NowNs())}, {"mid", "0"}}));
  };
  // The next message of pair k: at its slot when paced (the pairs' slots
  // spread evenly over the interval), at once otherwise.
  auto sendNext = [&](size_t k) {
    Pair& p = pairState[k];
    if (pacedInterval <= 0) {
      sendStamp(*p.viewer);
      return;
    }
    p.timer->expires_at(runStart + std::chrono::milliseconds(static_cast<int64_t>(pacedInterval) * p.count) +
                        std::chrono::microseconds(static_cast<int64_t>(k) * pacedInterval * 1000 /
                                                  static_cast<int64_t>(pairState.size())));
    p.timer->async_wait([&, k](const boost::system::error_code& ec) {
      if (!ec) sendStamp(*pairState[k].viewer);
    });
  };
  int readyPairs = 0, failedPairs = 0;
  for (size_t k = 0; k < pairState.size(); ++k) {
    Pair& p = pairState[k];
    p.viewer = std::make_shared<Client>(ioc, ctx);
    p.timer = std::make_unique<net::steady_timer>(ioc);
    p.viewer->Start(
        port, "/ws?id=" + hostIds[k].id + "&role=viewer",
        [&, k](Client& c, bool ok) {
          if (!ok) ++failedPairs;
          if (ok) c.Send(DumpCompact(Json{{"type", "hello"}, {"dev", viewerIds[k].id}, {"secret", viewerIds[k].secret}}));
        },
        [&, k](Client& c, const Json& m) {
          std::string type = GetString(m, "type");
          Pair& p = pairState[k];
          if (type == "auth-challenge") {
            c.Send(DumpCompact(Json{{"type", "auth-proof"}, {"nv", std::string(32, 'b')}, {"proof", std::string(64, 'c')}}));
          } else if (type == "accept") {
            p.ready = true;
            ++readyPairs;
          } else if (type == "candidate" && current) {
            int64_t sent = std::stoll(GetString(m, "candidate", "0"));
            current->oneWayUs.push_back(static_cast<double>(NowNs() - sent) / 2000.0);
            if (++p.count < messages) {
              sendNext(k);
            } else {
              ++current->done;
            }
          }
        },
        SourceAddress(static_cast<size_t>(hosts) + k, sources));
  }
  const int wanted = static_cast<int>(pairState.size());
  while (readyPairs + failedPairs < wanted && std::chrono::steady_clock::now() < deadline)
    ioc.run_for(std::chrono::milliseconds(50));
  auto runPairs = [&](int interval) {
    Run run;
    current = &run;
    pacedInterval = interval;
    for (auto& p : pairState) p.count = 0;
    const double cpuBefore = CpuSeconds(server);
    runStart = std::chrono::steady_clock::now();
    for (size_t k = 0; k < pairState.size(); ++k)
      if (pairState[k].ready) sendNext(k);
    while (run.done < readyPairs && std::chrono::steady_clock::now() < deadline)
      ioc.run_for(std::chrono::milliseconds(20));
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart).count();
    run.cpuSeconds = CpuSeconds(server) - cpuBefore;
    current = nullptr;
    return run;
  };
  Run paced = runPairs(intervalMs);
  Run saturated = runPairs(0);
  long rssAll = RssKb(server);
  int serverFds = OpenDescriptors(server);

  int held = 0;
  for (auto& c : hostClients) held += c && c->Open() ? 1 : 0;
  int heldViewers = 0;
  for (auto& p : pairState) heldViewers += p.viewer->Open() ? 1 : 0;

  std::printf("server load (one instance; loopback, TLS WebSockets from %d source addresses)\n", sources);
  std::printf("  descriptor limit           %lu (soft was %lu)\n", static_cast<unsigned long>(lim.rlim_cur),
              static_cast<unsigned long>(softBefore));
  if (!serverNotes.empty()) std::printf("  server said                %s", serverNotes.c_str());
  std::printf("  host sockets requested     %d%s\n", requestedHosts,
              hosts < requestedHosts ? " (reduced to fit the descriptor limit)" : "");
  std::printf("  host sockets registered    %d (%d failed) in %.1f s (%.0f per second; server CPU %.1f s)\n",
              registered, failed, connectSeconds, connectSeconds > 0 ? registered / connectSeconds : 0.0,
              cpuRegister);
  std::printf("  server CPU while idle      %.1f%% of one core with the hosts held\n", 100.0 * idleCpuPerSecond);
  std::printf("  connections held at end    %d hosts + %d viewers (%d viewers failed); server descriptors %d\n", held,
              heldViewers, failedPairs, serverFds);
  size_t expected = static_cast<size_t>(readyPairs) * static_cast<size_t>(messages);
  auto printRun = [&](const char* title, const Run& r) {
    const double relayed = 2.0 * static_cast<double>(r.oneWayUs.size());
    std::printf("  %s\n", title);
    std::printf("    pairs done               %d of %d, %d round trips each, %.1f s (%.0f relayed messages/s)\n", r.done,
                wanted, messages, r.seconds, r.seconds > 0 ? relayed / r.seconds : 0.0);
    std::printf("    replies received         %zu of %zu (nothing dropped: equal)\n", r.oneWayUs.size(), expected);
    std::printf("    relay latency (one way)  p50 %.0f us, p99 %.0f us, max %.0f us\n", Percentile(r.oneWayUs, 0.5),
                Percentile(r.oneWayUs, 0.99), Percentile(r.oneWayUs, 1.0));
    const double relayCpu = std::max(0.0, r.cpuSeconds - idleCpuPerSecond * r.seconds);
    std::printf("    server CPU               %.2f s (%.0f%% of one core); beyond idle %.2f s = %.1f ms per 1000 "
                "relayed messages\n",
                r.cpuSeconds, r.seconds > 0 ? 100.0 * r.cpuSeconds / r.seconds : 0.0, relayCpu,
                relayed > 0 ? 1e6 * relayCpu / relayed : 0.0);
  };
  char pacedTitle[128];
  std::snprintf(pacedTitle, sizeof pacedTitle, "paced: each pair one round trip every %d ms", intervalMs);
  printRun(pacedTitle, paced);
  printRun("saturated: each pair's next message as soon as its reply arrives", saturated);
  {
    std::lock_guard lock(serverLogMutex);
    for (auto& l : serverLog) std::printf("  server log                 %s", l.c_str());
    if (serverLogOther) std::printf("  server log                 ... and %zu more such lines\n", serverLogOther);
  }
  std::printf("  server RSS                 %ld kB idle, %ld kB with hosts, %ld kB with pairs\n", rssBase, rssHosts,
              rssAll);
  if (held + heldViewers > 0) {
    const double perConn = static_cast<double>(rssAll - rssBase) / static_cast<double>(held + heldViewers);
    std::printf("  server RSS per connection  %.1f kB (100 000 hosts + 1000 pairs would take %.0f MB)\n", perConn,
                perConn * 102000 / 1024);
  }

  // Close our side first, then the server.
  hostClients.clear();
  pairState.clear();
  ioc.run_for(std::chrono::milliseconds(500));
  kill(server, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    ioc.run_for(std::chrono::milliseconds(100));
    int st = 0;
    if (waitpid(server, &st, WNOHANG) == server) {
      server = 0;
      break;
    }
  }
  if (server) {
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
  }
  drain.join();
  fs::remove_all(dir);
  return 0;
}
