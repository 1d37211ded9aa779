// The app instance as a lock file plus a local socket, both in the user's
// private runtime folder. The lock (flock) dies with the process, so a crashed
// app never blocks the next start; the socket carries "show yourself".
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "platform/user_paths.h"

namespace morvanta {

namespace {

constexpr char kLockName[] = "MorvantaRemote-Host.lock";
constexpr char kSocketName[] = "MorvantaRemote-Host.sock";
constexpr char kShowRequest[] = "show\n";
constexpr int kReadTimeoutMs = 500;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool MakeAddress(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Asks the running app to show itself. Failure is silent: the app may not
// listen yet while it starts.
void SendShowRequest(const std::filesystem::path& socketPath) {
  sockaddr_un addr{};
  if (!MakeAddress(socketPath, addr)) return;
  Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return;
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  (void)!send(s.get(), kShowRequest, sizeof kShowRequest - 1, MSG_NOSIGNAL);
}

class LinuxAppInstance final : public AppInstance {
 public:
  LinuxAppInstance(Fd lock, std::filesystem::path socketPath)
      : lock_(std::move(lock)), socketPath_(std::move(socketPath)) {}
  ~LinuxAppInstance() override { Release(); }

  // Listens on the instance socket; a failure leaves the instance held but
  // deaf to later starts.
  bool StartListening(std::string& error) {
    sockaddr_un addr{};
    if (!MakeAddress(socketPath_, addr)) {
      error = "socket path too long";
      return false;
    }
    // We hold the lock, so whatever sits at the path is a leftover.
    unlink(socketPath_.c_str());
    Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s.valid() || !wake.valid() || bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(s.get(), 8) != 0) {
      error = std::string("instance socket: ") + std::strerror(errno);
      return false;
    }
    listener_ = std::move(s);
    wake_ = std::move(wake);
    thread_ = std::thread([this] { Listen(); });
    return true;
  }

  void SetShowHandler(std::function<void()> handler) override {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    handler_ = std::move(handler);
  }

  void Release() override {
    std::lock_guard<std::mutex> lock(releaseMutex_);
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!write(wake_.get(), &one, sizeof one);
      thread_.join();
    }
    if (listener_.valid()) {
      // Removed while the lock is still held, so a successor's socket is never hit.
      unlink(socketPath_.c_str());
      listener_.Reset();
    }
    wake_.Reset();
    lock_.Reset();
  }

 private:
  void Listen() {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int n = poll(fds, 2, 1000);  // woken early by Release
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (n == 0) continue;
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) Serve(Fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)));
    }
  }

  void Serve(Fd client) {
    if (!client.valid()) return;
    // The folder is private already; the peer check makes the rule explicit.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) return;
    char buf[16];
    size_t got = 0;
    while (got < sizeof kShowRequest - 1) {
      pollfd p{client.get(), POLLIN, 0};
      if (poll(&p, 1, kReadTimeoutMs) <= 0) return;
      ssize_t r = recv(client.get(), buf + got, sizeof buf - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got != sizeof kShowRequest - 1 || std::memcmp(buf, kShowRequest, got) != 0) return;
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> lock(handlerMutex_);
      handler = handler_;
    }
    if (handler) handler();
  }

  Fd lock_;
  std::filesystem::path socketPath_;
  Fd listener_;
  Fd wake_;
  std::thread thread_;
  std::mutex handlerMutex_;
  std::function<void()> handler_;
  std::mutex releaseMutex_;
};

}  // namespace

InstanceClaim ClaimAppInstance(InstanceWait wait) {
  InstanceClaim claim;
  std::string error;
  std::filesystem::path dir = UserRuntimeDir(error);
  if (dir.empty()) {
    claim.error = error;
    return claim;
  }
  const std::filesystem::path lockPath = dir / kLockName;
  const std::filesystem::path socketPath = dir / kSocketName;

  Fd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) {
    claim.error = lockPath.string() + ": " + std::strerror(errno);
    return claim;
  }
  for (int attempt = 1;; ++attempt) {
    if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      claim.error = lockPath.string() + ": " + std::strerror(errno);
      return claim;
    }
    if (attempt >= wait.attempts) {
      SendShowRequest(socketPath);
      claim.outcome = InstanceOutcome::HandedOver;
      return claim;
    }
    std::this_thread::sleep_for(wait.pause);
  }

  auto instance = std::make_unique<LinuxAppInstance>(std::move(lock), socketPath);
  if (!instance->StartListening(error)) Log("[app] " + error + "; later starts cannot bring this window forward");
  claim.outcome = InstanceOutcome::Owner;
  claim.instance = std::move(instance);
  return claim;
}

}  // namespace morvanta
