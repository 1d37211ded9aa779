#pragma once
// Identities issued by POST /register, in an SQLite file. Only the SHA-256 of
// each secret is stored. Thread-safe (one connection behind a mutex).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace morvanta::server {

struct NewIdentity {
  std::string id;      // nine digits, the first not 0
  std::string secret;  // 64 lowercase hex digits
};

class Registry {
 public:
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Opens (and on first use creates) the database file.
  static std::unique_ptr<Registry> Open(const std::string& path, std::string& error);

  // Issues a fresh identity; std::nullopt (with `error`) when the store fails.
  std::optional<NewIdentity> Register(std::string_view appVersion, int64_t nowUnix, std::string& error);

  // True when `id` is registered with this `secret`. Compares the digests in
  // constant time, and does the same work for unknown IDs. On success sets
  // `createdUnix` (when given) to the time of the registration.
  bool Verify(std::string_view id, std::string_view secret, int64_t* createdUnix = nullptr);

  int64_t Count();

 private:
  Registry() = default;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
};

}  // namespace morvanta::server
