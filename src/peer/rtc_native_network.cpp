#include "peer/rtc_native_network.h"

#include <openssl/crypto.h>
#include <usrsctp.h>

#include <mutex>

#include "core/log.h"

namespace morvanta::rtc::native {
namespace {

constexpr guint kSctpTickMs = 10;
// The SCTP timers stop this long after the last connection went (its
// association's last timers have run by then): no wake-ups while idle.
constexpr gint64 kIdleTickUs = 5 * G_USEC_PER_SEC;

// The network whose thread this is; set on that thread only.
thread_local Network* tCurrent = nullptr;

int SctpOutput(void* address, void* buffer, size_t length, uint8_t /*tos*/, uint8_t /*setDf*/) {
  if (!tCurrent) return -1;
  NetworkClient* client = tCurrent->Client(reinterpret_cast<uintptr_t>(address));
  if (!client) return -1;  // a connection already gone: its association is being torn down
  client->OnSctpPacket(buffer, length);
  return 0;
}

// The agent's warnings go to our log, as one line each; its debug output stays off.
void RouteLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_handler(
        "libnice", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        [](const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
          if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) && message)
            Log("ice", message);
        },
        nullptr);
  });
}

struct Current {
  std::mutex mutex;
  std::shared_ptr<Network> network;
};
Current& TheCurrent() {
  static auto* c = new Current;  // outlives static destruction at exit
  return *c;
}

// Threads of networks whose stop did not finish in time; joined later.
std::vector<std::shared_ptr<Network>>& Lingering() {
  static auto* v = new std::vector<std::shared_ptr<Network>>;
  return *v;
}

}  // namespace

std::shared_ptr<Network> Network::Acquire() {
  auto& c = TheCurrent();
  std::lock_guard lock(c.mutex);
  if (c.network) return c.network;
  RouteLibraryLog();
  auto n = std::make_shared<Network>();
  if (!n->Start()) return nullptr;
  c.network = n;
  return n;
}

bool Network::StopCurrent(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<Network> n;
  auto& c = TheCurrent();
  {
    std::lock_guard lock(c.mutex);
    n = std::move(c.network);
    // Earlier networks that stopped late have had time to finish since.
    auto& lingering = Lingering();
    for (auto it = lingering.begin(); it != lingering.end();) {
      std::unique_lock l((*it)->mutex_);
      if ((*it)->finished_) {
        l.unlock();
        (*it)->thread_.join();
        it = lingering.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!n) return true;
  n->RequestStop(deadline);
  bool finished;
  {
    std::unique_lock lock(n->mutex_);
    finished = n->exited_.wait_until(lock, deadline, [&] { return n->finished_; });
  }
  if (finished) {
    n->thread_.join();
    return true;
  }
  std::lock_guard lock(c.mutex);
  Lingering().push_back(std::move(n));  // joined by a later stop
  return false;
}

Network* Network::OnThisThread() { return tCurrent; }

Network::Network() = default;

Network::~Network() {
  // Reached only once the thread has been joined (or never started).
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
}

bool Network::Start() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  if (!context_ || !loop_) return false;
  std::mutex m;
  std::condition_variable started;
  bool ready = false;
  thread_ = std::thread([this, &m, &started, &ready] {
    {
      // Notified under the lock: the waiter's variables go once it returns.
      std::lock_guard lock(m);
      threadId_ = std::this_thread::get_id();
      ready = true;
      started.notify_all();
    }
    Run();
  });
  std::unique_lock lock(m);
  started.wait(lock, [&] { return ready; });
  return true;
}

void Network::Run() {
  tCurrent = this;
  g_main_context_push_thread_default(context_);
  // Without threads of its own: every SCTP call and timer runs here.
  usrsctp_init_nothreads(0, &SctpOutput, nullptr);
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  // Heartbeats on an idle association every second or two (30 s by default):
  // the partner's answers are how a connection notices that it went silent.
  usrsctp_sysctl_set_sctp_heartbeat_interval_default(1000);
  // Sends and receives a message as one piece up to our largest, so that a
  // full window never splits one.
  usrsctp_sysctl_set_sctp_sendspace(4 * 1024 * 1024);
  usrsctp_sysctl_set_sctp_recvspace(4 * 1024 * 1024);
  g_main_loop_run(loop_);
  if (tick_) {
    g_source_destroy(tick_);
    g_source_unref(tick_);
    tick_ = nullptr;
  }
  // Whatever is still queued runs no more; their captures go here.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(tasks_);
  }
  dropped.clear();
  clients_.clear();
  // Pending sources of the context, a bounded number: a source that stays
  // ready must not hold up the clean-up.
  for (int i = 0; i < 1000 && g_main_context_iteration(context_, FALSE); ++i) {
  }
  g_main_context_pop_thread_default(context_);
  tCurrent = nullptr;
  OPENSSL_thread_stop();
  std::lock_guard lock(mutex_);
  finished_ = true;
  exited_.notify_all();
}

void Network::StartTick() {
  idleSince_ = 0;
  if (tick_) return;
  lastTick_ = g_get_monotonic_time();
  tick_ = g_timeout_source_new(kSctpTickMs);
  g_source_set_callback(tick_, &Network::Tick, this, nullptr);
  g_source_attach(tick_, context_);
}

gboolean Network::Tick(gpointer self) {
  auto* n = static_cast<Network*>(self);
  const gint64 now = g_get_monotonic_time();
  const auto elapsed = static_cast<uint32_t>((now - n->lastTick_) / 1000);
  if (elapsed > 0) {
    n->lastTick_ += static_cast<gint64>(elapsed) * 1000;
    usrsctp_handle_timers(elapsed);
  }
  if (!n->clients_.empty()) {
    n->idleSince_ = 0;
  } else if (n->idleSince_ == 0) {
    n->idleSince_ = now;
  } else if (now - n->idleSince_ > kIdleTickUs) {
    g_source_unref(n->tick_);
    n->tick_ = nullptr;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

bool Network::Post(std::function<void()> task) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
    if (!drainScheduled_) drainScheduled_ = schedule = true;
  }
  if (schedule) {
    GSource* s = g_idle_source_new();
    // As urgent as the sockets' sources, so that sends are not starved.
    g_source_set_priority(s, G_PRIORITY_DEFAULT);
    g_source_set_callback(s, &Network::Drain, this, nullptr);
    g_source_attach(s, context_);
    g_source_unref(s);
  }
  return true;
}

gboolean Network::Drain(gpointer self) {
  auto* n = static_cast<Network*>(self);
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(n->mutex_);
    tasks.swap(n->tasks_);
    n->drainScheduled_ = false;
  }
  for (auto& t : tasks) {
    t();
    t = nullptr;
  }
  return G_SOURCE_REMOVE;
}

void Network::RequestStop(std::chrono::steady_clock::time_point deadline) {
  // The last task: shut every client down, then end usrsctp and the loop.
  Post([this, deadline] {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;  // no task after this one
    }
    auto clients = clients_;
    for (auto& [address, client] : clients) client->ShutdownOnNetwork();
    clients_.clear();
    // usrsctp ends once its associations are gone; aborted ones go within a
    // tick or two.
    struct Finish {
      Network* network;
      std::chrono::steady_clock::time_point deadline;
    };
    auto* finish = g_new(Finish, 1);
    finish->network = this;
    finish->deadline = deadline;
    auto attempt = [](gpointer data) -> gboolean {
      auto* f = static_cast<Finish*>(data);
      usrsctp_handle_timers(kSctpTickMs);  // lets aborted associations go
      if (usrsctp_finish() == 0 || std::chrono::steady_clock::now() >= f->deadline) {
        g_main_loop_quit(f->network->loop_);
        return G_SOURCE_REMOVE;
      }
      return G_SOURCE_CONTINUE;
    };
    if (attempt(finish) == G_SOURCE_REMOVE) {
      g_free(finish);
      return;
    }
    GSource* s = g_timeout_source_new(kSctpTickMs);
    g_source_set_callback(s, attempt, finish, g_free);
    g_source_attach(s, context_);
    g_source_unref(s);
  });
}

uintptr_t Network::Register(std::shared_ptr<NetworkClient> client) {
  const uintptr_t address = nextAddress_++;
  clients_[address] = std::move(client);
  StartTick();
  usrsctp_register_address(reinterpret_cast<void*>(address));
  return address;
}

void Network::Unregister(uintptr_t address) {
  if (clients_.erase(address) == 0) return;
  usrsctp_deregister_address(reinterpret_cast<void*>(address));
}

NetworkClient* Network::Client(uintptr_t address) const {
  auto it = clients_.find(address);
  return it == clients_.end() ? nullptr : it->second.get();
}

}  // namespace morvanta::rtc::native
