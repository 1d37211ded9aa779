// Against the real morvanta-server: registration, the host's hello and the
// forwarding between a host and a viewer socket. Skipped when the server has
// not been built.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/hex.h"
#include "core/peer_id.h"
#include "net/https_client.h"
#include "net/messages.h"
#include "net/registration.h"
#include "net/sig_socket.h"
#include "scripted_server.h"
#include "support/wait_until.h"

// environ is the current process environment, and passing it to posix_spawn means the server child
// inherits variables set by the fixture, such as the CA file path exported in SetUp before Start
// runs.
extern char** environ;

namespace morvanta {
namespace {

using namespace std::chrono_literals;
using testing::DevPki;

// SetUp asserts that this path exists, so a run without a built server fails at once with the path
// in the message instead of timing out in Start.
const std::string kServerBin = std::string(MORVANTA_BINARY_DIR) + "/server/morvanta-server";

// A morvanta-server on a free loopback port with its own database.
class RealServer {
 public:
  // Makes a fresh temporary folder for the database and spawns the server listening on port 0, so
  // the kernel picks a free port. Its stdout goes to a pipe, which is read byte by byte for up to
  // 15 s until a line contains "listening on ". The port is taken from that line. Returns false on
  // a failed mkdtemp, pipe or spawn, on end of output, or on timeout. Extra arguments go after the
  // fixed ones.
  bool Start(const std::vector<std::string>& extra = {}) {
    char pattern[] = "/tmp/mr-net-server-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir) return false;
    dir_ = dir;
    int out[2];
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end, and the child closes its copy of the read
    // end, so only the parent reads the log.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string db = dir_ + "/db";
    std::vector<std::string> args = {kServerBin, "--listen", "127.0.0.1:0", "--cert", DevPki().certFile,
                                     "--key", DevPki().keyFile, "--db", db};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, kServerBin.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end at once, so a read returns end of file once the child has
    // exited instead of blocking forever.
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      pid_ = -1;
      return false;
    }
    out_ = out[0];
    // Wait for "listening on ADDR:PORT".
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      // Polls in 200 ms slices so the 15 s deadline is checked again even while the server prints
      // nothing.
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      // End of file or a read error means the server exited or the pipe broke before it announced
      // its port.
      if (read(out_, &c, 1) != 1) return false;
      if (c != '\n') {
        line += c;
        continue;
      }
      auto at = line.find("listening on ");
      if (at != std::string::npos) {
        auto colon = line.rfind(':');
        port_ = std::atoi(line.c_str() + colon + 1);
        // Keep draining the server's log so it never blocks on a full pipe.
        drain_ = std::thread([fd = out_] {
          char buf[4096];
          while (read(fd, buf, sizeof buf) > 0) {
          }
        });
        // A line with no digits after the colon gives port 0, which counts as a failed start.
        return port_ > 0;
      }
      line.clear();
    }
    return false;
  }

  // Sends SIGTERM and checks up to 50 times at 100 ms intervals, about 5 s in all. It then falls
  // back to SIGKILL and a blocking waitpid, so the drain thread has reached end of file before the
  // join below.
  ~RealServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(100000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (drain_.joinable()) drain_.join();
    // The read end is closed only after the join, so the drain thread never reads from a
    // descriptor that is already closed.
    if (out_ >= 0) close(out_);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Tests use this to send SIGHUP, which makes the server read its stapled response file again.
  void Signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }
  std::string HttpsBase() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string WssBase() const { return "wss://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string dir_;
  std::thread drain_;
};

// One socket with its received messages, events and a hello sent on open.
class Client {
 public:
  // The open callback captures a weak pointer, so the socket does not hold a strong reference to
  // itself through its own callback. The hello is built once from the identity and sent as soon as
  // the socket opens. Parsed messages are queued under their type text, and callbacks are queued
  // under fixed labels, for Wait to pick up.
  Client(const std::string& url, const Registration& identity) : socket_(SigSocket::Create()) {
    std::weak_ptr<SigSocket> weak = socket_;
    std::string hello = BuildHello(identity.id, identity.secret);
    socket_->OnOpen([this, weak, hello] {
      opened_ = true;
      if (auto s = weak.lock()) s->Send(hello);
    });
    socket_->OnMessage([this](const std::string& text) {
      SigMessage m;
      // Text that does not parse as a signal message is dropped, so Wait never sees it.
      if (!ParseSignalMessage(text, m)) return;
      std::string kind = m.typeText;
      Push(std::move(kind), std::move(m));
    });
    // An error before open is the last callback; otherwise closed is.
    socket_->OnError([this](const std::string& text) { Push("error callback: " + text, {}, !opened_); });
    socket_->OnClosed([this] { Push("closed callback", {}, true); });
    socket_->Connect(url);
  }
  // The callbacks point at this object: wait for the last one before leaving.
  ~Client() {
    socket_->Close();
    std::unique_lock lock(mutex_);
    // The wait is bounded at 15 s; if no last callback has arrived by then, the object is
    // destroyed anyway.
    cv_.wait_for(lock, 15s, [&] { return ended_.load(); });
  }

  // Waits for a received message (or callback) of this kind and returns it.
  std::optional<SigMessage> Wait(const std::string& kind, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mutex_);
    std::optional<SigMessage> found;
    // Runs under the lock on each wake and scans in arrival order, so the oldest entry of that
    // kind is taken and removed. Entries of other kinds stay queued for later calls.
    cv_.wait_for(lock, timeout, [&] {
      for (auto it = got_.begin(); it != got_.end(); ++it) {
        if (it->first == kind) {
          found = std::move(it->second);
          got_.erase(it);
          return true;
        }
      }
      return false;
    });
    // Empty on timeout. A callback entry yields a default-constructed SigMessage, which is enough
    // for truth tests.
    return found;
  }
  // Lists the kinds still queued, for failure messages that show what arrived instead.
  std::vector<std::string> Kinds() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> kinds;
    for (auto& g : got_) kinds.push_back(g.first);
    return kinds;
  }
  SigSocket& socket() { return *socket_; }

 private:
  // ended_ is set under the same mutex the destructor waits on, and notify follows, so the
  // destructor's wait cannot miss the last callback.
  void Push(std::string kind, SigMessage m, bool last = false) {
    std::lock_guard lock(mutex_);
    if (last) ended_ = true;
    got_.emplace_back(std::move(kind), std::move(m));
    cv_.notify_all();
  }
  std::shared_ptr<SigSocket> socket_;
  // opened_ is written by the open callback and read by the error callback, possibly on the
  // socket's thread.
  std::atomic<bool> opened_{false};
  std::atomic<bool> ended_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, SigMessage>> got_;
};

class RealServerTest : public ::testing::Test {
 protected:
  // The CA variable is set before Start, so both the in-process clients and the spawned server's
  // environment carry it.
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kServerBin)) << kServerBin << " is not built";
    ASSERT_FALSE(DevPki().caFile.empty()) << "scripts/dev-pki failed";
    setenv("MORVANTA_CA_FILE", DevPki().caFile.c_str(), 1);
    ASSERT_TRUE(server_.Start()) << "morvanta-server did not start";
  }
  void TearDown() override { unsetenv("MORVANTA_CA_FILE"); }

  Registration Register() {
    Registration r = RegisterIdentity(server_.HttpsBase());
    EXPECT_TRUE(r.ok) << r.error;
    return r;
  }
  // Host sockets address their own ID with role=host; a viewer uses the host's ID with
  // role=viewer.
  std::string HostUrl(const Registration& r) { return server_.WssBase() + "/ws?id=" + r.id + "&role=host"; }

  RealServer server_;
};

// Two registrations must differ in both ID and secret. Each ID must pass IsValidPeerId and not
// start with '0', and each secret must be 64 lowercase hex characters.
TEST_F(RealServerTest, RegistrationGivesAFreshIdentity) {
  Registration a = Register();
  Registration b = Register();
  ASSERT_TRUE(a.ok && b.ok);
  for (const auto& r : {a, b}) {
    EXPECT_TRUE(IsValidPeerId(r.id)) << r.id;
    EXPECT_NE(r.id[0], '0');
    EXPECT_TRUE(IsLowerHex(r.secret, 64));
  }
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.secret, b.secret);
}

TEST_F(RealServerTest, HostHelloIsConfirmed) {
  Registration host = Register();
  ASSERT_TRUE(host.ok);
  Client client(HostUrl(host), host);
  EXPECT_TRUE(client.Wait("registered")) << ::testing::PrintToString(client.Kinds());
}

TEST_F(RealServerTest, MessagesForwardedBetweenHostAndViewer) {
  Registration host = Register();
  Registration viewer = Register();
  ASSERT_TRUE(host.ok && viewer.ok);
  Client h(HostUrl(host), host);
  ASSERT_TRUE(h.Wait("registered"));

  // The viewer addresses the host's ID and signs in with its own identity.
  auto v = std::make_unique<Client>(server_.WssBase() + "/ws?id=" + host.id + "&role=viewer", viewer);
  // The viewer's connection alone makes the server send the host an auth-request naming the viewer
  // in from.
  auto request = h.Wait("auth-request");
  ASSERT_TRUE(request) << ::testing::PrintToString(h.Kinds());
  EXPECT_EQ(request->from, viewer.id);
  HostSignalState challenged;
  EXPECT_TRUE(HostShouldAct(*request, challenged));

  // The host's 32-hex-character value must reach the viewer unchanged in the challenge's nh field.
  const std::string nh = "00112233445566778899aabbccddeeff";
  ASSERT_TRUE(h.socket().Send(BuildAuthChallenge(nh)));
  auto challenge = v->Wait("auth-challenge");
  ASSERT_TRUE(challenge) << ::testing::PrintToString(v->Kinds());
  EXPECT_EQ(challenge->nh, nh);
  EXPECT_TRUE(ViewerShouldAct(*challenge, ViewerSignalState{}));

  const std::string nv(32, 'a');
  const std::string proof(64, 'b');
  // The host must receive nv, proof and the relay flag set by the third argument unchanged, plus
  // the from field the server adds.
  ASSERT_TRUE(v->socket().Send(BuildAuthProof(nv, proof, true)));
  auto proofMsg = h.Wait("auth-proof");
  ASSERT_TRUE(proofMsg);
  EXPECT_EQ(proofMsg->from, viewer.id);  // added by the server
  EXPECT_EQ(proofMsg->nv, nv);
  EXPECT_EQ(proofMsg->proof, proof);
  EXPECT_TRUE(proofMsg->relay);

  // The viewer goes away: the host hears of it.
  v.reset();
  EXPECT_TRUE(h.Wait("peer-left")) << ::testing::PrintToString(h.Kinds());
}

// A second host socket with the same identity is also registered. The server then closes the first
// one with reason "replaced". No error callback may follow within 100 ms, since after open the
// closed callback is the last one.
TEST_F(RealServerTest, SecondHostSocketReplacesTheFirst) {
  Registration host = Register();
  ASSERT_TRUE(host.ok);
  Client first(HostUrl(host), host);
  ASSERT_TRUE(first.Wait("registered"));
  Client second(HostUrl(host), host);
  ASSERT_TRUE(second.Wait("registered"));
  EXPECT_TRUE(first.Wait("closed callback"));
  EXPECT_EQ(first.socket().CloseReason(), "replaced");
  EXPECT_FALSE(first.Wait("error callback", 100ms));
}


// scripts/dev-ocsp: a response for the dev-pki server certificate.
bool MakeOcspResponse(const std::string& status, const std::string& out, const std::string& signerDir = "") {
  // Paths are single-quoted for the shell, and status is not. Returns true only when the script
  // exits with status 0.
  std::string command = "'" + std::string(MORVANTA_SOURCE_DIR) + "/scripts/dev-ocsp' '" + DevPki().dir + "' " +
                        status + " '" + out + "'";
  if (!signerDir.empty()) command += " '" + signerDir + "'";
  return std::system(command.c_str()) == 0;
}

// The server staples the response it was given (read again on SIGHUP); the
// client asks for it and refuses a certificate that it says is revoked, and
// a response that its CA did not sign.
TEST_F(RealServerTest, StapledCertificateStatusIsChecked) {
  const std::string dir = DevPki().dir;
  char pattern[] = "/tmp/mr-net-other-ca-XXXXXX";
  const char* otherCa = mkdtemp(pattern);
  ASSERT_TRUE(otherCa);
  // A second, unrelated CA is created in its own temporary folder to sign the "foreign" response,
  // and removed once that response is written.
  ASSERT_EQ(std::system(("'" + std::string(MORVANTA_SOURCE_DIR) + "/scripts/dev-pki' '" + otherCa + "' >/dev/null").c_str()), 0);
  ASSERT_TRUE(MakeOcspResponse("good", dir + "/good.der"));
  ASSERT_TRUE(MakeOcspResponse("revoked", dir + "/revoked.der"));
  ASSERT_TRUE(MakeOcspResponse("good", dir + "/foreign.der", otherCa));
  std::filesystem::remove_all(otherCa);
  const std::string staple = dir + "/staple.der";
  // Overwrites the file the server was started with, so the next SIGHUP makes it load the new
  // content.
  auto use = [&](const std::string& name) {
    std::filesystem::copy_file(dir + "/" + name, staple, std::filesystem::copy_options::overwrite_existing);
  };
  use("good.der");
  RealServer stapling;
  ASSERT_TRUE(stapling.Start({"--ocsp-response", staple}));
  auto healthz = [&] {
    std::string body;
    // Returns the HTTP status of GET /healthz; the cases expect 0 when the client refuses the
    // server's stapled status.
    return HttpsGet(stapling.HttpsBase() + "/healthz", body, 4096);
  };
  EXPECT_EQ(healthz(), 200);

  struct Case {
    const char* file;
    int status;  // of GET /healthz once the server has the response
  } cases[] = {{"revoked.der", 0}, {"good.der", 200}, {"foreign.der", 0}, {"good.der", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    use(c.file);
    stapling.Signal(SIGHUP);
    int got = -2;
    // The reload is asynchronous, so healthz is retried every 100 ms for up to 5 s; got keeps the
    // last result for the assertion.
    morvanta::testing::WaitUntil(5s, [&] { return (got = healthz()) == c.status; }, 100ms);
    EXPECT_EQ(got, c.status);
    if (c.status == 0) {
      // Registration and the signalling socket use the same check.
      Registration r = RegisterIdentity(stapling.HttpsBase());
      EXPECT_FALSE(r.ok);
      // The refusal happens during TLS, so no HTTP status arrives and the error reports 0.
      EXPECT_EQ(r.error, "registration failed (HTTP 0)");
    }
  }
}

}  // namespace
}  // namespace morvanta
