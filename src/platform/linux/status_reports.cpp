/*
 * Lets a running app receive short text reports from other processes of the same user over a Unix
 * stream socket named after the app's process id, inside the user's runtime folder.
 * ListenForStatusReports binds the socket, removes sockets left by dead processes and starts a
 * Listener whose thread accepts and serves one client at a time; SendStatusReport connects to the
 * socket of a given pid. Each exchange is a 4-byte little-endian length, that many bytes of text,
 * and a single byte 1 sent back after the callback has run. The socket file is unlinked by the
 * Listener's destructor or, on SIGTERM or SIGINT, by a signal handler that reads the path from a
 * global buffer.
 */
#include "platform/status_reports.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "platform/user_paths.h"

namespace morvanta {

namespace {

// The sender refuses longer text before connecting, and the receiver closes the connection when
// the announced length is above it.
constexpr uint32_t kMaxReportBytes = 65536;  // larger announcements are dropped unread

// Owns one descriptor and closes it on destruction; it can be moved from (the source is left at
// -1) but neither copied nor assigned, so each descriptor is closed exactly once.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr std::string_view kSocketPrefix = "status-";
constexpr std::string_view kSocketSuffix = ".sock";

// For pid 4321 the name is status-4321.sock; RemoveStaleSockets rebuilds names with this function
// to check a parsed pid.
std::string SocketName(unsigned long long pid) {
  return std::string(kSocketPrefix) + std::to_string(pid) + std::string(kSocketSuffix);
}

// Returns an empty string when no runtime folder is available, with `error` set by UserRuntimeDir.
std::string SocketPath(unsigned long long pid, std::string& error) {
  auto dir = UserRuntimeDir(error);
  if (dir.empty()) return {};
  return (dir / SocketName(pid)).string();
}

// Removes the socket files that apps which no longer run left behind (ended
// by a signal that could not be caught, or a crash).
void RemoveStaleSockets(const std::filesystem::path& dir) {
  std::error_code ec;
  // An unreadable folder sets ec and gives an empty iteration, so the sweep is skipped instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    std::string_view digits = name;
    if (!digits.starts_with(kSocketPrefix) || !digits.ends_with(kSocketSuffix)) continue;
    digits.remove_prefix(kSocketPrefix.size());
    digits.remove_suffix(kSocketSuffix.size());
    pid_t pid = 0;
    // A name such as status-12x.sock fails the end-of-digits check, and status-0.sock fails the
    // positive check.
    auto [end, parseError] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (parseError != std::errc() || end != digits.data() + digits.size() || pid <= 0) continue;
    if (SocketName(static_cast<unsigned long long>(pid)) != name) continue;  // no leading zeros or signs
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // running (or not ours to ask): keep it
    struct stat st {};
    // lstat rather than stat, so only an actual socket file is unlinked; a link or a plain file
    // with a matching name stays.
    if (::lstat(entry.path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(entry.path().c_str());
  }
}

// SIGTERM and SIGINT end the app without running destructors; the handler
// removes the socket file and lets the signal end the process as before.
constexpr int kCleanupSignals[] = {SIGTERM, SIGINT};
// The path is written before g_socketPathSet becomes 1, so the handler never reads a half-copied
// path; the buffer has the size of sun_path, and ListenForStatusReports only reaches the copy
// after FillAddress accepted the path, so path and terminator fit.
char g_socketPath[sizeof(sockaddr_un::sun_path)];
volatile sig_atomic_t g_socketPathSet = 0;

// Runs in signal context, so it does nothing but unlink and raise.
void RemoveSocketThenEnd(int sig) {
  if (g_socketPathSet) ::unlink(g_socketPath);
  // SA_RESETHAND restored the default action; it runs once we return.
  ::raise(sig);
}

// Installs RemoveSocketThenEnd for SIGTERM and SIGINT while a Listener lives, and on destruction
// puts back the default action for the signals it took over. Every instance writes the same global
// path, so a second one would replace the first one's path.
class SignalCleanup {
 public:
  explicit SignalCleanup(const std::string& path) {
    std::memcpy(g_socketPath, path.c_str(), path.size() + 1);
    g_socketPathSet = 1;
    for (size_t i = 0; i < std::size(kCleanupSignals); ++i) {
      struct sigaction current {};
      // Only where nobody else handles the signal.
      if (::sigaction(kCleanupSignals[i], nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction action {};
      action.sa_handler = &RemoveSocketThenEnd;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_RESETHAND;
      // installed_ records only the signals this object took over, so the destructor leaves
      // handlers set by others untouched.
      installed_[i] = ::sigaction(kCleanupSignals[i], &action, nullptr) == 0;
    }
  }
  // Handlers go back to SIG_DFL before the flag is cleared, so a signal arriving in between still
  // finds a valid path.
  ~SignalCleanup() {
    for (size_t i = 0; i < std::size(kCleanupSignals); ++i) {
      if (installed_[i]) ::signal(kCleanupSignals[i], SIG_DFL);
    }
    g_socketPathSet = 0;
  }
  SignalCleanup(const SignalCleanup&) = delete;
  SignalCleanup& operator=(const SignalCleanup&) = delete;

 private:
  bool installed_[std::size(kCleanupSignals)] = {};
};

// Rejects a path with no room for its terminating zero in sun_path (108 bytes on Linux, so at most
// 107 characters).
bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

using Clock = std::chrono::steady_clock;

// Waits for `events` on fd until the deadline; true when ready.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed after each interrupted poll, so EINTR never stretches the
    // deadline; under 1 ms left truncates to 0 and the wait fails.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    // Hang-up and error also count as ready, so the following recv or send reports the real
    // outcome instead of the wait running out the deadline.
    if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Reads exactly size bytes before the deadline; a size of 0 succeeds at once, while a peer closing
// early (recv returning 0) or any other error gives false.
bool ReadAll(int fd, uint8_t* data, size_t size, Clock::time_point deadline) {
  size_t got = 0;
  while (got < size) {
    if (!WaitFor(fd, POLLIN, deadline)) return false;
    ssize_t n = ::recv(fd, data + got, size - got, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t size, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < size) {
    if (!WaitFor(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; send then fails with an error
    // instead.
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Owns the listening socket and the thread serving it. The thread is started in the constructor
// body, when every member including stop_ is already initialised; thread_ is declared last so that
// at destruction it is joined before the other members go away.
class Listener final : public StatusReportListener {
 public:
  Listener(Fd fd, std::string path, std::function<void(std::string)> onReport)
      : fd_(std::move(fd)), path_(std::move(path)), signalCleanup_(path_), onReport_(std::move(onReport)) {
    thread_ = std::thread([this] { Run(); });
  }
  // The thread is joined before the unlink; then members are destroyed in reverse order, so
  // signalCleanup_ restores the handlers and fd_ closes the socket.
  ~Listener() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::unlink(path_.c_str());
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_.fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;  // 100 ms slices so that stop_ is seen
      // The accepted socket is non-blocking, so ReadAll and WriteAll can give up at their
      // deadline.
      Fd client(::accept4(fd_.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (client.fd < 0) continue;
      // Served on this thread, so a slow client holds up the next ones for its one-second deadline
      // plus the callback's own time.
      Serve(client.fd);
    }
  }

  void Serve(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // Only peers running as this user are served; any other peer is closed without reading.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return;
    // One deadline covers the header, the body and the reply.
    auto deadline = Clock::now() + std::chrono::milliseconds(1000);
    uint8_t header[4];
    if (!ReadAll(fd, header, sizeof header, deadline)) return;
    uint32_t size = ReadLE32(header);
    // A size of 0 is accepted and the callback gets an empty string.
    if (size > kMaxReportBytes) return;
    std::string text(size, '\0');
    if (!ReadAll(fd, reinterpret_cast<uint8_t*>(text.data()), size, deadline)) return;
    // The callback runs before the ack is sent, so a sender seeing true knows the callback has
    // returned.
    onReport_(std::move(text));
    uint8_t ack = 1;
    WriteAll(fd, &ack, 1, deadline);
  }

  Fd fd_;
  std::string path_;
  SignalCleanup signalCleanup_;
  std::function<void(std::string)> onReport_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// Returns nullptr with error set on each failure; stale sockets are swept before bind, so the
// folder keeps only sockets of running processes.
std::unique_ptr<StatusReportListener> ListenForStatusReports(std::function<void(std::string)> onReport,
                                                             std::string& error) {
  std::string path = SocketPath(static_cast<unsigned long long>(::getpid()), error);
  if (path.empty()) return nullptr;
  sockaddr_un addr;
  if (!FillAddress(path, addr)) {
    error = "socket path too long";
    return nullptr;
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  ::unlink(path.c_str());  // a leftover of an earlier process with our id
  RemoveStaleSockets(std::filesystem::path(path).parent_path());
  // Up to 8 connections may wait while one is being served.
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.fd, 8) != 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<Listener>(std::move(fd), path, std::move(onReport));
}

// True only when the app answered with byte 1 within timeout; one deadline covers connect, write
// and the ack.
bool SendStatusReport(unsigned long long appPid, std::string_view text, std::chrono::milliseconds timeout) {
  if (text.size() > kMaxReportBytes) return false;
  std::string error;
  std::string path = SocketPath(appPid, error);
  sockaddr_un addr;
  if (path.empty() || !FillAddress(path, addr)) return false;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.fd < 0) return false;
  auto deadline = Clock::now() + timeout;
  if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Both EINPROGRESS and EAGAIN are treated as a pending connect: wait until writable, then
    // SO_ERROR tells whether it succeeded.
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    if (!WaitFor(fd.fd, POLLOUT, deadline)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  // For text "ok" the message is the bytes 02 00 00 00 followed by 'o' 'k'.
  std::string message(4 + text.size(), '\0');
  WriteLE32(reinterpret_cast<uint8_t*>(message.data()), static_cast<uint32_t>(text.size()));
  message.replace(4, text.size(), text);
  if (!WriteAll(fd.fd, reinterpret_cast<const uint8_t*>(message.data()), message.size(), deadline)) return false;
  uint8_t ack = 0;
  return ReadAll(fd.fd, &ack, 1, deadline) && ack == 1;
}

}  // namespace morvanta
