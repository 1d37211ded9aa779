// Load on morvanta-server: N host sockets held open at once, and M of them
// paired with viewers that relay signalling messages back and forth.
// Prints the connections held, the relay latency (p50/p99) and the server's
// resident memory per connection. Loopback only; bounded in count and time.
//
//   bench_server_load [--hosts N] [--pairs M] [--messages K] [--time-limit SECONDS]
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

int main(int argc, char** argv) {
  int hosts = 10000, pairs = 100, messages = 50, timeLimit = 300;
  std::string serverBin = MORVANTA_SERVER_BIN;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--hosts") hosts = std::clamp(v, 1, 15000);
    else if (a == "--pairs") pairs = std::clamp(v, 0, 1000);
    else if (a == "--messages") messages = std::clamp(v, 1, 100000);
    else if (a == "--time-limit") timeLimit = std::clamp(v, 10, 3600);
    else if (a == "--server") serverBin = argv[i + 1];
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
    execl(serverBin.c_str(), serverBin.c_str(), "--listen", "127.0.0.1:0", "--cert", (pki + "/server.pem").c_str(),
          "--key", (pki + "/server.key").c_str(), "--db", db.c_str(), "--handshake-limit", "100000000",
          "--flood-limit", "100000", "--hello-timeout", "120", "--max-connections", maxConn.c_str(), nullptr);
    _exit(127);
  }
  close(out[1]);
  FILE* serverOut = fdopen(out[0], "r");
  uint16_t port = 0;
  char line[512];
  while (std::fgets(line, sizeof line, serverOut)) {
    unsigned p = 0;
    if (std::sscanf(line, "listening on 127.0.0.1:%u", &p) == 1) {
      port = static_cast<uint16_t>(p);
      break;
    }
  }
  if (!port) {
    std::printf("server did not start\n");
    return 1;
  }
  // Keep draining the server's log so it never blocks on a full pipe.
  std::thread drain([serverOut] {
    char buf[4096];
    while (std::fread(buf, 1, sizeof buf, serverOut) > 0) {
    }
  });
  long rssBase = RssKb(server);

  net::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);  // loopback load only; the tests check the certificate
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeLimit);

  // Phase 1: hosts.
  std::vector<std::shared_ptr<Client>> hostClients(static_cast<size_t>(hosts));
  std::vector<double> latencyUs;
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
      int64_t sent = std::stoll(GetString(m, "candidate", "0"));
      latencyUs.push_back(static_cast<double>(NowNs() - sent) / 1000.0);
      c.Send(DumpCompact(Json{{"type", "candidate"}, {"candidate", std::to_string(NowNs())}, {"mid", "0"}}));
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
  long rssHosts = RssKb(server);

  // Phase 2: pairs relaying candidates back and forth.
  int done = 0;
  std::vector<std::shared_ptr<Client>> viewers;
  std::vector<int> counts(static_cast<size_t>(pairs), 0);
  auto t1 = std::chrono::steady_clock::now();
  for (int i = 0; i < pairs && i < registered; ++i) {
    auto v = std::make_shared<Client>(ioc, ctx);
    viewers.push_back(v);
    size_t k = static_cast<size_t>(i);
    v->Start(
        port, "/ws?id=" + hostIds[k].id + "&role=viewer",
        [&, k](Client& c, bool ok) {
          if (ok) c.Send(DumpCompact(Json{{"type", "hello"}, {"dev", viewerIds[k].id}, {"secret", viewerIds[k].secret}}));
        },
        [&, k](Client& c, const Json& m) {
          std::string type = GetString(m, "type");
          if (type == "auth-challenge") {
            c.Send(DumpCompact(Json{{"type", "auth-proof"}, {"nv", std::string(32, 'b')}, {"proof", std::string(64, 'c')}}));
          } else if (type == "accept") {
            c.Send(DumpCompact(Json{{"type", "candidate"}, {"candidate", std::to_string(NowNs())}, {"mid", "0"}}));
          } else if (type == "candidate") {
            int64_t sent = std::stoll(GetString(m, "candidate", "0"));
            latencyUs.push_back(static_cast<double>(NowNs() - sent) / 1000.0);
            if (++counts[k] < messages) {
              c.Send(DumpCompact(Json{{"type", "candidate"}, {"candidate", std::to_string(NowNs())}, {"mid", "0"}}));
            } else {
              ++done;
            }
          }
        });
  }
  int wanted = std::min(pairs, registered);
  while (done < wanted && std::chrono::steady_clock::now() < deadline) ioc.run_for(std::chrono::milliseconds(100));
  double relaySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  long rssAll = RssKb(server);

  int held = 0;
  for (auto& c : hostClients) held += c && c->Open() ? 1 : 0;
  int heldViewers = 0;
  for (auto& c : viewers) heldViewers += c->Open() ? 1 : 0;

  std::printf("server load (loopback, TLS WebSockets)\n");
  std::printf("  host sockets requested     %d\n", hosts);
  std::printf("  host sockets registered    %d (%d failed) in %.1f s\n", registered, failed, connectSeconds);
  std::printf("  connections held at end    %d hosts + %d viewers\n", held, heldViewers);
  std::printf("  pairs done                 %d of %d, %d messages each way-pair, %.1f s\n", done, wanted, messages,
              relaySeconds);
  std::printf("  relay latency (one way)    p50 %.0f us, p99 %.0f us over %zu messages\n", Percentile(latencyUs, 0.5),
              Percentile(latencyUs, 0.99), latencyUs.size());
  std::printf("  server RSS                 %ld kB idle, %ld kB with hosts, %ld kB with pairs\n", rssBase, rssHosts,
              rssAll);
  if (held + heldViewers > 0) {
    std::printf("  server RSS per connection  %.1f kB\n",
                static_cast<double>(rssAll - rssBase) / static_cast<double>(held + heldViewers));
  }

  kill(server, SIGTERM);
  // Closing 10000 sockets takes the server a moment; drive our side meanwhile.
  for (int i = 0; i < 50; ++i) {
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
