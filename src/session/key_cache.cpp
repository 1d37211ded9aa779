/*
 * Derives password keys on one worker thread, started by the first request. Precompute keeps at
 * most one pending request, wipes and replaces any that has not begun, and wakes the worker. Run
 * takes that request, derives without the lock and stores the result as the single cached entry
 * that Lookup matches by password and host ID. busy_ and pending_, both guarded by mutex_, tell
 * WaitIdle when all work is done.
 */
#include "session/key_cache.h"

#include "core/crypto.h"
#include "session/password.h"

namespace morvanta {

PasswordKeyCache::~PasswordKeyCache() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (pending_) {
      SecureWipe(pending_->password);
      pending_.reset();
    }
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  SecureWipe(cachedPassword_);
  SecureWipe(cachedKey_);
}

void PasswordKeyCache::Precompute(std::string password, std::string hostId) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      SecureWipe(password);
      return;
    }
    if (pending_) SecureWipe(pending_->password);
    pending_ = Request{std::move(password), std::move(hostId)};
    // Once started, the worker lives until the destructor sets stopping_ and joins it.
    if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
  }
  wake_.notify_one();
}

void PasswordKeyCache::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (!pending_) {
      wake_.wait_for(lock, std::chrono::seconds(1));
      continue;
    }
    Request request = std::move(*pending_);
    pending_.reset();
    busy_ = true;
    // The lock is released for the derivation so that Lookup and Precompute do not wait on it; a
    // request that arrives meanwhile sits in pending_ for the next loop.
    lock.unlock();
    std::string key = DerivePasswordKey(request.password, request.hostId);
    lock.lock();
    SecureWipe(cachedPassword_);
    SecureWipe(cachedKey_);
    cachedPassword_ = std::move(request.password);
    cachedHostId_ = std::move(request.hostId);
    cachedKey_ = std::move(key);
    ++completed_;
    busy_ = false;
    if (!pending_) idle_.notify_all();
  }
  busy_ = false;
  idle_.notify_all();
}

std::string PasswordKeyCache::Lookup(std::string_view password, std::string_view hostId) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cachedKey_.empty() || cachedPassword_ != password || cachedHostId_ != hostId) return {};
  return cachedKey_;
}

bool PasswordKeyCache::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return !busy_ && !pending_; });
}

uint64_t PasswordKeyCache::CompletedDerivations() {
  std::lock_guard<std::mutex> lock(mutex_);
  return completed_;
}

}  // namespace morvanta
