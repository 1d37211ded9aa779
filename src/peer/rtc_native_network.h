#pragma once
// The network thread of the native stack: one GLib main context that runs
// every connection's ICE agent, DTLS records and timers, and the SCTP stack
// (usrsctp without threads of its own, its timers driven from here).
// Internal to the rtc_native*.cpp files.
#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace morvanta::rtc::native {

// Something that gets the SCTP packets usrsctp sends to its address, and is
// closed when the network stops. Called on the network thread only.
class NetworkClient {
 public:
  virtual void OnSctpPacket(const void* data, size_t size) = 0;
  virtual void ShutdownOnNetwork() = 0;

 protected:
  ~NetworkClient() = default;
};

class Network {
 public:
  // The running network, started on first use; nullptr when it cannot start.
  static std::shared_ptr<Network> Acquire();
  // Stops the running network, if any: clients are shut down, usrsctp ends,
  // the thread is joined. False when that did not finish by `deadline`.
  static bool StopCurrent(std::chrono::steady_clock::time_point deadline);
  // On the network thread, its network; nullptr elsewhere.
  static Network* OnThisThread();

  Network();
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  GMainContext* Context() const { return context_; }
  bool OnThread() const { return std::this_thread::get_id() == threadId_; }

  // Runs `task` on the network thread later (never inside this call); false,
  // and `task` dropped, once the network stops.
  bool Post(std::function<void()> task);

  // Runs `fn` on the network thread and waits for its result, at most
  // `bound`; runs it directly when called there. `fn` must own what it uses:
  // after a time-out it may still run.
  template <class T>
  std::optional<T> Call(std::function<T()> fn, std::chrono::milliseconds bound);

  // On the network thread: registers `client` under a new usrsctp address,
  // which gets its SCTP packets until Unregister.
  uintptr_t Register(std::shared_ptr<NetworkClient> client);
  void Unregister(uintptr_t address);
  NetworkClient* Client(uintptr_t address) const;

 private:
  bool Start();
  void Run();
  void RequestStop(std::chrono::steady_clock::time_point deadline);
  static gboolean Drain(gpointer self);
  void StartTick();
  static gboolean Tick(gpointer self);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::thread::id threadId_;

  std::mutex mutex_;  // guards the four below
  std::condition_variable exited_;
  std::deque<std::function<void()>> tasks_;
  bool drainScheduled_ = false;
  bool stopping_ = false;
  bool finished_ = false;

  // Network thread only.
  std::map<uintptr_t, std::shared_ptr<NetworkClient>> clients_;
  uintptr_t nextAddress_ = 1;
  GSource* tick_ = nullptr;  // SCTP timers, while there are clients and a while after
  gint64 lastTick_ = 0;
  gint64 idleSince_ = 0;
};

template <class T>
std::optional<T> Network::Call(std::function<T()> fn, std::chrono::milliseconds bound) {
  if (OnThread()) return fn();
  struct Result {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool done = false;
  };
  auto result = std::make_shared<Result>();
  if (!Post([result, fn = std::move(fn)] {
        auto v = fn();
        std::lock_guard lock(result->mutex);
        result->value = std::move(v);
        result->done = true;
        result->ready.notify_all();
      }))
    return std::nullopt;
  std::unique_lock lock(result->mutex);
  if (!result->ready.wait_for(lock, bound, [&] { return result->done; })) return std::nullopt;
  return std::move(result->value);
}

}  // namespace morvanta::rtc::native
