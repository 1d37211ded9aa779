#pragma once
// Identities issued by POST /register. Only the SHA-256 of each secret is
// stored. Thread-safe.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvanta::server {

struct NewIdentity {
  std::string id;      // nine digits, the first not 0
  std::string secret;  // 64 lowercase hex digits
};

// Where identities are kept: an SQLite file (one instance) or PostgreSQL
// (instances behind a load balancer share it). Same table and rules in both.
class Registry {
 public:
  virtual ~Registry() = default;

  // "postgresql://..." or "postgres://..." opens PostgreSQL (libpq connection
  // URI); "sqlite:PATH" or a plain path opens (and on first use creates) an
  // SQLite file. The table is created on first use either way.
  static std::unique_ptr<Registry> Open(const std::string& where, std::string& error);

  // Issues a fresh identity; std::nullopt (with `error`) when the store fails.
  virtual std::optional<NewIdentity> Register(std::string_view appVersion, int64_t nowUnix, std::string& error) = 0;

  // True when `id` is registered with this `secret`. Compares the digests in
  // constant time, and does the same work for unknown IDs. On success sets
  // `createdUnix` (when given) to the time of the registration.
  virtual bool Verify(std::string_view id, std::string_view secret, int64_t* createdUnix = nullptr) = 0;

  virtual int64_t Count() = 0;

  // True when the store answers (a database server may be away).
  virtual bool Healthy() { return true; }
};

bool IsPostgresAddress(std::string_view where);
std::unique_ptr<Registry> OpenSqliteRegistry(const std::string& path, std::string& error);
std::unique_ptr<Registry> OpenPostgresRegistry(const std::string& url, std::string& error);

// Shared by both stores: a random ID (nine digits, the first not 0; empty
// when no random numbers), and a fresh secret with its SHA-256.
std::string RandomRegistryId();
bool NewSecret(std::string& secret, std::array<uint8_t, 32>& digest, std::string& error);
// Whether `stored` (32 bytes, or empty for an unknown ID) is the digest of `secret`, in constant time.
bool SecretMatches(std::string_view stored, std::string_view secret);

}  // namespace morvanta::server
