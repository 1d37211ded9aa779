#pragma once
// Background derivation of password keys. One worker thread derives; while it
// works, newer requests replace an older one that has not started, so quick
// rotations never pile up threads or work. Lookups compare password and host
// ID, so a key that belongs to a previous password is never handed out.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace morvanta {

class PasswordKeyCache {
 public:
  PasswordKeyCache() = default;
  // Waits for a derivation in progress (one derivation at most).
  ~PasswordKeyCache();
  PasswordKeyCache(const PasswordKeyCache&) = delete;
  PasswordKeyCache& operator=(const PasswordKeyCache&) = delete;

  // Queues the derivation of the key for (password, hostId) on the worker;
  // a queued request that has not started yet is dropped in favour of this one.
  void Precompute(std::string password, std::string hostId);

  // The cached key when it was derived from exactly this password and host
  // ID; empty otherwise.
  std::string Lookup(std::string_view password, std::string_view hostId);

  // Waits until nothing is queued or running; false after `timeout`.
  bool WaitIdle(std::chrono::milliseconds timeout);

  // Derivations the worker has completed since construction.
  uint64_t CompletedDerivations();

 private:
  struct Request {
    std::string password;
    std::string hostId;
  };
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::optional<Request> pending_;
  bool busy_ = false;
  bool stopping_ = false;
  std::string cachedPassword_;
  std::string cachedHostId_;
  std::string cachedKey_;
  uint64_t completed_ = 0;
  std::thread worker_;
};

}  // namespace morvanta
