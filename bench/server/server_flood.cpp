// Abuse that morvanta-server must shrug off, against a fresh server on loopback:
//
//  1. Idle sockets that never reach the WebSocket upgrade: 20 000 from a few
//     loopback addresses that never send a byte, then sockets from many
//     networks that send one byte (the server then starts TLS). Prints how
//     many the server dropped, and its resident memory idle, at the peak and
//     after they closed.
//  2. A stranger trying to lock a host out with wrong passwords from
//     throw-away and aged identities on many networks, while the host's
//     partner keeps connecting. Prints what reached the host and whether the
//     partner got through.
//
//   bench_server_flood [--sockets N] [--hold SECONDS]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "server/registry.h"
#include "test_clients.h"

using namespace morvanta;
using namespace morvanta::test;
namespace fs = std::filesystem;

namespace {

long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Children hold the sockets (one process may not have 20 000 descriptors).
// Each opens `count` sockets from its addresses, optionally sends one byte,
// holds them `holdMs`, and reports: connected, closed by the server.
struct FloodResult {
  long connected = 0, dropped = 0;
};

FloodResult Flood(uint16_t port, int children, int perChild, bool sendByte, int holdMs,
                  const std::function<std::string(int child, int i)>& address, std::atomic<bool>& running) {
  std::vector<std::pair<pid_t, int>> kids;
  for (int c = 0; c < children; ++c) {
    int fds[2];
    if (pipe(fds) != 0) break;
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::vector<int> socks;
      long connected = 0;
      for (int i = 0; i < perChild; ++i) {
        int fd = IdleConnection(port, address(c, i));
        if (fd < 0) continue;
        ++connected;
        if (sendByte) (void)!write(fd, "\x16", 1);  // the first byte of a TLS record
        socks.push_back(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
      long dropped = 0;
      for (int fd : socks) dropped += ClosedByPeer(fd, std::chrono::milliseconds(0)) ? 1 : 0;
      char line[64];
      int n = std::snprintf(line, sizeof line, "%ld %ld\n", connected, dropped);
      (void)!write(fds[1], line, static_cast<size_t>(n));
      for (int fd : socks) close(fd);
      _exit(0);
    }
    close(fds[1]);
    kids.emplace_back(pid, fds[0]);
  }
  FloodResult r;
  for (auto [pid, fd] : kids) {
    char buf[64] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    long a = 0, b = 0;
    if (n > 0 && std::sscanf(buf, "%ld %ld", &a, &b) == 2) {
      r.connected += a;
      r.dropped += b;
    }
    close(fd);
    waitpid(pid, nullptr, 0);
  }
  running = false;
  return r;
}

std::string TypeOf(const std::optional<std::string>& text) {
  if (!text) return {};
  auto j = ParseJsonObject(*text);
  return j ? GetString(*j, "type") : std::string();
}

// One attempt of `viewer` from `source` on the host, with the host answering
// as the app does: a challenge for each request, accept for `partner`,
// auth-fail for anyone else. Returns "accepted", "wrong password" (the host
// saw the proof) or the refusal the viewer got.
std::string Attempt(WsClient& host, uint16_t port, const std::string& ca, const Identity& hostId,
                    const Identity& viewer, const std::string& source, const std::string& partnerId) {
  WsClient v(ca, source);
  int status = v.Connect(port, "/ws?id=" + hostId.id + "&role=viewer");
  if (status != 101) return "http " + std::to_string(status);
  v.Send(Hello(viewer));
  std::string result;
  bool proved = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (result.empty() && std::chrono::steady_clock::now() < deadline) {
    if (auto m = v.Next(Ms(5))) {
      auto j = ParseJsonObject(*m);
      std::string type = j ? GetString(*j, "type") : "";
      if (type == "auth-challenge" && !proved) {
        proved = true;
        v.Send(DumpCompact(
            Json{{"type", "auth-proof"}, {"nv", std::string(32, 'b')}, {"proof", std::string(64, 'c')}}));
      } else if (type == "error") {
        result = GetString(*j, "message");
      } else if (type == "accept") {
        result = "accepted";
      }
    }
    if (auto m = host.Next(Ms(5))) {
      auto j = ParseJsonObject(*m);
      std::string type = j ? GetString(*j, "type") : "";
      if (type == "auth-request") {
        host.Send(DumpCompact(Json{{"type", "auth-challenge"}, {"nh", std::string(32, 'a')}}));
      } else if (type == "auth-proof") {
        bool isPartner = GetString(*j, "from") == partnerId;
        host.Send(DumpCompact(Json{{"type", isPartner ? "accept" : "auth-fail"}}));
      }
    }
  }
  if (result.empty()) result = "no answer";
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int sockets = 20000, holdSeconds = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--sockets") sockets = std::clamp(std::atoi(argv[i + 1]), 100, 60000);
    if (a == "--hold") holdSeconds = std::clamp(std::atoi(argv[i + 1]), 1, 600);
  }
  signal(SIGPIPE, SIG_IGN);
  fs::path dir = fs::temp_directory_path() / ("morvanta_server_flood_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string pki = (dir / "pki").string();
  if (std::system((std::string(MORVANTA_SOURCE_DIR) + "/scripts/dev-pki " + pki + " >/dev/null").c_str()) != 0) {
    std::printf("dev-pki failed\n");
    return 1;
  }
  std::string ca = pki + "/ca.pem";

  // Identities straight into the store: the host and its partner registered
  // two days ago, the stranger's throw-away ones just now and aged ones too.
  std::string db = (dir / "flood.db").string();
  Identity host, partner;
  std::vector<Identity> young, aged;
  {
    std::string error;
    auto reg = server::Registry::Open(db, error);
    if (!reg) {
      std::printf("%s\n", error.c_str());
      return 1;
    }
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    auto make = [&](int64_t created) {
      auto id = reg->Register("bench", created, error);
      return id ? Identity{id->id, id->secret} : Identity{};
    };
    host = make(now - 2 * 86400);
    partner = make(now - 2 * 86400);
    for (int i = 0; i < 60; ++i) young.push_back(make(now));
    for (int i = 0; i < 80; ++i) aged.push_back(make(now - 2 * 86400));
  }

  ChildProcess server;
  if (!server.Start({MORVANTA_SERVER_BIN, "--listen", "127.0.0.1:0", "--cert", pki + "/server.pem", "--key",
                     pki + "/server.key", "--db", db, "--metrics-listen", "127.0.0.1:0"})) {
    std::printf("server did not start\n");
    return 1;
  }
  auto line = server.WaitForLine("listening on 127.0.0.1:", Ms(10000));
  if (!line) {
    std::printf("server did not start\n");
    return 1;
  }
  uint16_t port = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  pid_t spid = server.Pid();
  std::this_thread::sleep_for(Ms(300));
  long rssIdle = RssKb(spid);

  // 1. Floods of sockets that never reach the upgrade.
  auto flood = [&](const char* name, int children, bool sendByte, auto address) {
    std::atomic<bool> running{true};
    long peak = 0;
    std::thread sampler([&] {
      while (running) {
        peak = std::max(peak, RssKb(spid));
        std::this_thread::sleep_for(Ms(50));
      }
    });
    auto t0 = std::chrono::steady_clock::now();
    FloodResult r = Flood(port, children, sockets / children, sendByte, holdSeconds * 1000, address, running);
    sampler.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(Ms(4000));  // closed sockets are reaped, memory handed back
    long after = RssKb(spid);
    auto health = HttpsRequest(port, ca, "GET", "/healthz");
    std::printf("%s\n", name);
    std::printf("  sockets connected          %ld in %.1f s (held %d s)\n", r.connected, seconds, holdSeconds);
    std::printf("  dropped by the server      %ld (still open at the end of the hold: %ld)\n", r.dropped,
                r.connected - r.dropped);
    std::printf("  server RSS                 %ld kB idle, %ld kB peak, %ld kB 4 s after they closed\n", rssIdle,
                peak, after);
    std::printf("  /healthz afterwards        %d\n", health.status);
  };
  flood("idle sockets, 8 addresses of one /24, no byte sent", 4, false,
        [](int c, int i) { return "127.0.0." + std::to_string(1 + (c * 2 + i) % 8); });
  flood("idle sockets, 200 addresses in 50 networks, one byte sent (TLS started)", 4, true,
        [](int c, int i) { return "127.0." + std::to_string(10 + (c * 7 + i) % 50) + "." + std::to_string(1 + i % 4); });

  // 2. The lock-out attempt.
  WsClient h(ca);
  if (h.Connect(port, "/ws?id=" + host.id + "&role=host") != 101) return 1;
  h.Send(Hello(host));
  TypeOf(h.Next());
  int partnerTries = 0, partnerOk = 0;
  auto partnerTry = [&] {
    ++partnerTries;
    partnerOk += Attempt(h, port, ca, host, partner, "127.0.200.1", partner.id) == "accepted" ? 1 : 0;
  };
  auto t0 = std::chrono::steady_clock::now();
  int reached = 0, refused = 0;
  auto stranger = [&](const Identity& who, const std::string& source) {
    std::string r = Attempt(h, port, ca, host, who, source, partner.id);
    if (r == "wrong password") {
      ++reached;
    } else {
      ++refused;
    }
  };
  // a) Throw-away identities from one network, as the old lock-out did.
  for (size_t i = 0; i < young.size(); ++i) {
    stranger(young[i], "127.0.0." + std::to_string(1 + i % 6));
    if (i % 10 == 9) partnerTry();
  }
  int reachedA = reached, refusedA = refused, partnerTriesA = partnerTries, partnerOkA = partnerOk;
  // b) Aged identities, each from a network of its own, to spend the budget
  //    of clean viewers; the partner has been accepted before by now.
  for (size_t i = 0; i < aged.size(); ++i) {
    stranger(aged[i], "127.1." + std::to_string(i) + ".1");
    if (i % 10 == 9) partnerTry();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("lock-out attempt on one host (defaults: 3 per ID, 6 points per network, 20/40 per host, 300 s)\n");
  std::printf("  throw-away IDs, one /24    %zu attempts: %d reached the host, %d refused; partner %d of %d\n",
              young.size(), reachedA, refusedA, partnerOkA, partnerTriesA);
  std::printf("  aged IDs, one /24 each     %zu attempts: %d reached the host, %d refused; partner %d of %d\n",
              aged.size(), reached - reachedA, refused - refusedA, partnerOk - partnerOkA,
              partnerTries - partnerTriesA);
  std::printf("  wrong passwords the host had to check: %d in %.1f s; the partner got through %d of %d times\n",
              reached, seconds, partnerOk, partnerTries);

  server.Signal(SIGTERM);
  server.Wait(Ms(5000));
  fs::remove_all(dir);
  return 0;
}
