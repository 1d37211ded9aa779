// Load on a cluster of two morvanta-server instances (scripts/cluster-start:
// PostgreSQL, Redis, HAProxy): N host sockets spread evenly over the two, and
// M relaying pairs, half with both halves on one instance, half with the
// viewer on the other instance, first paced (a round trip every MS per pair),
// then as fast as the replies allow. Prints the connections held, the relay
// latency (p50/p99) within an instance and across instances, each instance's
// memory per connection and the messages per second that went through Redis.
// Clients reach a chosen instance directly, with the PROXY line the balancer
// would send. Loopback only; bounded in count and time.
//
//   bench_cluster [--hosts N] [--pairs M] [--messages K] [--interval-ms MS] [--time-limit SECONDS]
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
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "core/json.h"
#include "load_client.h"
#include "server/registry.h"

using namespace morvanta;
using namespace morvanta::bench;

namespace {

std::map<std::string, std::string> ReadEnv(const std::string& path) {
  std::map<std::string, std::string> env;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() - 2);
    env[line.substr(0, eq)] = v;
  }
  return env;
}

std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// One sample of an instance's /metrics (plain HTTP on loopback); -1 when absent.
double Metric(uint16_t port, const std::string& sample) {
  std::string cmd = "python3 -c \"import urllib.request,sys;sys.stdout.write(urllib.request.urlopen("
                    "'http://127.0.0.1:" + std::to_string(port) + "/metrics').read().decode())\"";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  pclose(p);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(sample + " ", 0) == 0) return std::stod(line.substr(sample.size() + 1));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int hosts = 10000, pairs = 100, messages = 50, timeLimit = 600, intervalMs = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--hosts") hosts = std::clamp(v, 2, 15000);
    else if (a == "--pairs") pairs = std::clamp(v, 0, 1000);
    else if (a == "--messages") messages = std::clamp(v, 1, 100000);
    else if (a == "--time-limit") timeLimit = std::clamp(v, 10, 3600);
    else if (a == "--interval-ms") intervalMs = std::clamp(v, 1, 10000);
  }
  pairs = std::min(pairs, hosts);

  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(hosts + pairs + 100)) {
    hosts = static_cast<int>(lim.rlim_cur) - pairs - 100;
    std::printf("descriptor limit %lu: hosts reduced to %d\n", static_cast<unsigned long>(lim.rlim_cur), hosts);
  }
  signal(SIGPIPE, SIG_IGN);

  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("morvanta_cluster_bench_" + std::to_string(getpid()));
  std::string maxConn = std::to_string(hosts + pairs + 100);
  std::string start = "MORVANTA_SERVER_BIN=" + std::string(MORVANTA_SERVER_BIN) + " " +
                      std::string(MORVANTA_SOURCE_DIR) + "/scripts/cluster-start " + dir.string() +
                      " 2 -- --handshake-limit 100000000 --flood-limit 100000 --hello-timeout 120"
                      " --max-connections " + maxConn + " --max-pending 20000 >/dev/null";
  if (std::system(start.c_str()) != 0) {
    std::printf("cluster-start failed\n");
    return 1;
  }
  auto env = ReadEnv((dir / "cluster.env").string());
  const uint16_t ports[2] = {static_cast<uint16_t>(std::stoi(env["CLUSTER_S1_PORT"])),
                             static_cast<uint16_t>(std::stoi(env["CLUSTER_S2_PORT"]))};
  auto pidWords = Words(env["CLUSTER_SERVER_PIDS"]);
  auto metricWords = Words(env["CLUSTER_METRICS_PORTS"]);
  const pid_t pids[2] = {static_cast<pid_t>(std::stoi(pidWords.at(0))), static_cast<pid_t>(std::stoi(pidWords.at(1)))};
  const uint16_t metricPorts[2] = {static_cast<uint16_t>(std::stoi(metricWords.at(0))),
                                   static_cast<uint16_t>(std::stoi(metricWords.at(1)))};
  auto stop = [&] {
    std::system((std::string(MORVANTA_SOURCE_DIR) + "/scripts/cluster-stop " + dir.string() + " >/dev/null").c_str());
  };

  // Identities straight into the shared database: registration is not what is measured.
  std::vector<Identity> hostIds, viewerIds;
  {
    setenv("PGPASSFILE", (dir / "pgpass").c_str(), 1);
    std::string error;
    auto reg = server::Registry::Open(env["CLUSTER_DB_URL"], error);
    if (!reg) {
      std::printf("%s\n", error.c_str());
      stop();
      return 1;
    }
    for (int i = 0; i < hosts + pairs; ++i) {
      auto id = reg->Register("bench", 0, error);
      if (!id) {
        std::printf("%s\n", error.c_str());
        stop();
        return 1;
      }
      (i < hosts ? hostIds : viewerIds).push_back({id->id, id->secret});
    }
  }
  long rssBase[2] = {RssKb(pids[0]), RssKb(pids[1])};

  net::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);  // loopback load only; the tests check the certificate
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeLimit);

  // Phase 1: hosts, alternately on instance 1 and 2.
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
      // Echo the viewer's time stamp back; the viewer measures the round trip.
      c.Send(DumpCompact(Json{{"type", "candidate"}, {"candidate", GetString(m, "candidate", "0")}, {"mid", "0"}}));
    }
  };
  launch = [&] {
    while (inflight < window && next < hosts && std::chrono::steady_clock::now() < deadline) {
      size_t i = static_cast<size_t>(next++);
      ++inflight;
      hostClients[i] = std::make_shared<Client>(ioc, ctx, true);
      hostClients[i]->Start(
          ports[i % 2], "/ws?id=" + hostIds[i].id + "&role=host",
          [&, i](Client& c, bool ok) {
            if (!ok) {
              ++failed;
              --inflight;
              launch();
              return;
            }
            c.Send(DumpCompact(Json{{"type", "hello"}, {"dev", hostIds[i].id}, {"secret", hostIds[i].secret}}));
          },
          hostHandler);
    }
  };
  auto t0 = std::chrono::steady_clock::now();
  launch();
  while ((registered + failed < hosts) && std::chrono::steady_clock::now() < deadline) {
    ioc.run_for(std::chrono::milliseconds(100));
    if (next >= hosts && inflight == 0) break;
  }
  double connectSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long rssHosts[2] = {RssKb(pids[0]), RssKb(pids[1])};

  // Phase 2: pairs; half keep the viewer on the host's instance, half put it
  // on the other, spread over both. One way = half the round trip. Each pair
  // first sends a message every `interval` ms (the load at which latency is
  // measured: queueing we cause ourselves is not the server's latency), then
  // as fast as replies come back (the capacity, where latency is only the
  // number of messages in flight over the throughput).
  struct Pair {
    std::shared_ptr<Client> viewer;
    bool cross = false;
    bool ready = false;
    int count = 0;
    std::unique_ptr<net::steady_timer> timer;
  };
  struct Run {
    std::vector<double> within, across;
    double seconds = 0, redisMessages = 0;
    int done = 0;
  };
  std::vector<Pair> pairState(static_cast<size_t>(std::min(pairs, registered)));
  Run* current = nullptr;
  int pacedInterval = intervalMs;
  std::chrono::steady_clock::time_point runStart;
  auto sendStamp = [](Client& c) {
    c.Send(DumpCompact(Json{{"type", "candidate"}, {"candidate", std::to_string(NowNs())}, {"mid", "0"}}));
  };
  // The next message of pair k: at its slot when paced, at once otherwise.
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
  int readyPairs = 0;
  for (size_t k = 0; k < pairState.size(); ++k) {
    Pair& p = pairState[k];
    p.viewer = std::make_shared<Client>(ioc, ctx, true);
    p.timer = std::make_unique<net::steady_timer>(ioc);
    size_t hostInstance = k % 2;  // host k sits on instance k % 2
    p.cross = (k / 2) % 2 == 1;   // every other pair of pairs crosses
    uint16_t port = ports[p.cross ? 1 - hostInstance : hostInstance];
    p.viewer->Start(
        port, "/ws?id=" + hostIds[k].id + "&role=viewer",
        [&, k](Client& c, bool ok) {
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
            (p.cross ? current->across : current->within).push_back(static_cast<double>(NowNs() - sent) / 2000.0);
            if (++p.count < messages) {
              sendNext(k);
            } else {
              ++current->done;
            }
          }
        });
  }
  const int wanted = static_cast<int>(pairState.size());
  while (readyPairs < wanted && std::chrono::steady_clock::now() < deadline) ioc.run_for(std::chrono::milliseconds(50));
  // Messages both instances published to Redis so far.
  auto redisSent = [&] {
    return Metric(metricPorts[0], "morvanta_instance_messages_total{direction=\"sent\"}") +
           Metric(metricPorts[1], "morvanta_instance_messages_total{direction=\"sent\"}");
  };
  auto runPairs = [&](int interval) {
    Run run;
    current = &run;
    pacedInterval = interval;
    for (auto& p : pairState) p.count = 0;
    const double redisBefore = redisSent();
    runStart = std::chrono::steady_clock::now();
    for (size_t k = 0; k < pairState.size(); ++k)
      if (pairState[k].ready) sendNext(k);
    while (run.done < readyPairs && std::chrono::steady_clock::now() < deadline)
      ioc.run_for(std::chrono::milliseconds(20));
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - runStart).count();
    run.redisMessages = redisSent() - redisBefore;
    current = nullptr;
    return run;
  };
  Run paced = runPairs(intervalMs);
  Run saturated = runPairs(0);
  long rssAll[2] = {RssKb(pids[0]), RssKb(pids[1])};
  double hostsOn[2] = {Metric(metricPorts[0], "morvanta_connections{role=\"host\"}"),
                       Metric(metricPorts[1], "morvanta_connections{role=\"host\"}")};
  double viewersOn[2] = {Metric(metricPorts[0], "morvanta_connections{role=\"viewer\"}"),
                         Metric(metricPorts[1], "morvanta_connections{role=\"viewer\"}")};

  int held = 0;
  for (auto& c : hostClients) held += c && c->Open() ? 1 : 0;
  int heldViewers = 0;
  for (auto& p : pairState) heldViewers += p.viewer->Open() ? 1 : 0;

  std::printf("cluster load (two instances, PostgreSQL, Redis; loopback, TLS WebSockets)\n");
  std::printf("  host sockets requested      %d\n", hosts);
  std::printf("  host sockets registered     %d (%d failed) in %.1f s\n", registered, failed, connectSeconds);
  std::printf("  connections held at end     %d hosts + %d viewers\n", held, heldViewers);
  size_t expected = static_cast<size_t>(readyPairs) * static_cast<size_t>(messages);
  auto printRun = [&](const char* title, const Run& r) {
    std::printf("  %s\n", title);
    std::printf("    pairs done                %d of %d, %d round trips each, %.1f s (%.0f relayed messages/s)\n",
                r.done, wanted, messages, r.seconds,
                r.seconds > 0 ? 2.0 * static_cast<double>(r.within.size() + r.across.size()) / r.seconds : 0.0);
    std::printf("    replies received          %zu of %zu (nothing dropped: equal)\n", r.within.size() + r.across.size(),
                expected);
    std::printf("    relay within an instance  p50 %.0f us, p99 %.0f us (one way) over %zu\n",
                Percentile(r.within, 0.5), Percentile(r.within, 0.99), r.within.size());
    std::printf("    relay across instances    p50 %.0f us, p99 %.0f us (one way) over %zu\n",
                Percentile(r.across, 0.5), Percentile(r.across, 0.99), r.across.size());
    std::printf("    messages through Redis    %.0f in %.1f s = %.0f per second\n", r.redisMessages, r.seconds,
                r.seconds > 0 ? r.redisMessages / r.seconds : 0.0);
  };
  char pacedTitle[128];
  std::snprintf(pacedTitle, sizeof pacedTitle, "paced: each pair one round trip every %d ms", intervalMs);
  printRun(pacedTitle, paced);
  printRun("saturated: each pair's next message as soon as its reply arrives", saturated);
  for (int n = 0; n < 2; ++n) {
    double conns = hostsOn[n] + viewersOn[n];
    std::printf("  instance s%d                 %.0f hosts + %.0f viewers; RSS %ld kB idle, %ld kB with hosts, %ld kB "
                "with pairs; %.1f kB per connection\n",
                n + 1, hostsOn[n], viewersOn[n], rssBase[n], rssHosts[n], rssAll[n],
                conns > 0 ? static_cast<double>(rssAll[n] - rssBase[n]) / conns : 0.0);
  }

  // Close our side first, then the cluster.
  hostClients.clear();
  pairState.clear();
  ioc.run_for(std::chrono::milliseconds(500));
  stop();
  return 0;
}
