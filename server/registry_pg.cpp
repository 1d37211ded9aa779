// The registry on PostgreSQL, shared by every instance. IDs come from the
// same random draw as with SQLite; the primary key makes two instances that
// draw the same ID at once insert only one of them (ON CONFLICT DO NOTHING),
// and the loser draws again.
#include <libpq-fe.h>

#include <array>
#include <mutex>

#include "core/hex.h"
#include "server/registry.h"

namespace morvanta::server {
namespace {

constexpr const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS identities ("
    " id TEXT PRIMARY KEY NOT NULL,"
    " secret_sha256 BYTEA NOT NULL,"
    " created BIGINT NOT NULL,"
    " app_version TEXT NOT NULL)";
// Instances starting together must not race on creating the table.
constexpr const char kSchemaLock[] = "SELECT pg_advisory_lock(7401263)";
constexpr const char kSchemaUnlock[] = "SELECT pg_advisory_unlock(7401263)";

struct ConnFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, ConnFree>;
using Result = std::unique_ptr<PGresult, ResultFree>;

// libpq's message without its trailing newline (it names host and user, never the password).
std::string ErrorOf(PGconn* c) {
  std::string e = c ? PQerrorMessage(c) : "out of memory";
  while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
  return e;
}

class PostgresRegistry : public Registry {
 public:
  explicit PostgresRegistry(std::string url) : url_(std::move(url)) {}

  bool Connect(std::string& error) {
    // The URL's own settings win over the connect time-out given here.
    const char* keys[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {"3", url_.c_str(), nullptr};
    conn_.reset(PQconnectdbParams(keys, values, 1));
    if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) {
      error = "cannot connect to PostgreSQL: " + ErrorOf(conn_.get());
      return false;
    }
    // Notices ("relation already exists") are not worth a line on standard error.
    PQsetNoticeProcessor(conn_.get(), [](void*, const char*) {}, nullptr);
    return true;
  }

  bool CreateSchema(std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const char* sql : {kSchemaLock, kSchema, kSchemaUnlock}) {
      Result r(PQexec(conn_.get(), sql));
      auto st = PQresultStatus(r.get());
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        error = "cannot set up the PostgreSQL table: " + ErrorOf(conn_.get());
        return false;
      }
    }
    return true;
  }

  std::optional<NewIdentity> Register(std::string_view appVersion, int64_t nowUnix, std::string& error) override {
    NewIdentity out;
    std::array<uint8_t, 32> digest{};
    if (!NewSecret(out.secret, digest, error)) return std::nullopt;
    const std::string created = std::to_string(nowUnix);
    const std::string version(appVersion);
    std::lock_guard<std::mutex> lock(mutex_);
    for (int attempt = 0; attempt < 32; ++attempt) {
      std::string id = RandomRegistryId();
      if (id.empty()) break;
      const char* values[] = {id.c_str(), reinterpret_cast<const char*>(digest.data()), created.c_str(),
                              version.c_str()};
      const int lengths[] = {0, static_cast<int>(digest.size()), 0, 0};
      const int formats[] = {0, 1, 0, 0};
      Result r = ExecLocked(
          "INSERT INTO identities (id, secret_sha256, created, app_version) VALUES ($1, $2, $3, $4) "
          "ON CONFLICT (id) DO NOTHING",
          4, values, lengths, formats);
      if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        error = "database insert failed: " + ErrorOf(conn_.get());
        return std::nullopt;
      }
      if (std::string_view(PQcmdTuples(r.get())) == "1") {
        out.id = std::move(id);
        return out;
      }
    }
    error = "no unused ID found";
    return std::nullopt;
  }

  bool Verify(std::string_view id, std::string_view secret, int64_t* createdUnix) override {
    std::string stored;
    int64_t created = 0;
    {
      std::string key(id);
      const char* values[] = {key.c_str()};
      std::lock_guard<std::mutex> lock(mutex_);
      Result r = ExecLocked("SELECT encode(secret_sha256, 'hex'), created FROM identities WHERE id = $1", 1, values,
                            nullptr, nullptr);
      if (r && PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) == 1) {
        auto bytes = FromHex(PQgetvalue(r.get(), 0, 0));
        if (bytes && bytes->size() == 32) stored.assign(bytes->begin(), bytes->end());
        created = std::strtoll(PQgetvalue(r.get(), 0, 1), nullptr, 10);
      }
    }
    bool ok = SecretMatches(stored, secret);
    if (ok && createdUnix) *createdUnix = created;
    return ok;
  }

  int64_t Count() override {
    std::lock_guard<std::mutex> lock(mutex_);
    Result r = ExecLocked("SELECT COUNT(*) FROM identities", 0, nullptr, nullptr, nullptr);
    if (!r || PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) return -1;
    return std::strtoll(PQgetvalue(r.get(), 0, 0), nullptr, 10);
  }

  bool Healthy() override {
    std::lock_guard<std::mutex> lock(mutex_);
    Result r = ExecLocked("SELECT 1", 0, nullptr, nullptr, nullptr);
    return r && PQresultStatus(r.get()) == PGRES_TUPLES_OK;
  }

 private:
  // Runs one statement with parameters; reconnects once when the connection
  // was lost (a restarted database server).
  Result ExecLocked(const char* sql, int n, const char* const* values, const int* lengths, const int* formats) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (PQstatus(conn_.get()) != CONNECTION_OK) {
        PQreset(conn_.get());
        if (PQstatus(conn_.get()) != CONNECTION_OK) return nullptr;
      }
      Result r(PQexecParams(conn_.get(), sql, n, nullptr, values, lengths, formats, 0));
      if (PQstatus(conn_.get()) == CONNECTION_OK) return r;
    }
    return nullptr;
  }

  std::string url_;
  std::mutex mutex_;  // one connection, one statement at a time
  Conn conn_;
};

}  // namespace

std::unique_ptr<Registry> OpenPostgresRegistry(const std::string& url, std::string& error) {
  auto r = std::make_unique<PostgresRegistry>(url);
  if (!r->Connect(error) || !r->CreateSchema(error)) return nullptr;
  return r;
}

}  // namespace morvanta::server
