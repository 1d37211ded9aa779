/*
 * Issues and checks client identities: a nine-digit ID paired with a random secret, of which only
 * a SHA-256 digest is stored. Registry::Open sends a PostgreSQL address to OpenPostgresRegistry
 * and anything else to the SQLite registry. SqliteRegistry prepares its three statements once and
 * serialises them behind one mutex. Register makes the secret first, then tries random IDs until
 * an insert adds a row. Verify hashes the presented secret and compares digests in constant time,
 * whether or not the ID exists.
 */
#include "server/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>

#include "core/crypto.h"
#include "core/hex.h"

namespace morvanta::server {
namespace {

constexpr const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS identities ("
    " id TEXT PRIMARY KEY NOT NULL,"
    " secret_sha256 BLOB NOT NULL,"
    " created INTEGER NOT NULL,"
    " app_version TEXT NOT NULL)";

}  // namespace

std::string RandomRegistryId() {
  // Nine digits, the first 1-9; rejection sampling keeps the digits uniform.
  std::string id;
  // Each byte below 250 gives one digit. 250 is a multiple of ten, so each digit comes from
  // exactly 25 byte values. The loop draws more bytes until nine digits are kept.
  while (id.size() < 9) {
    std::array<uint8_t, 16> bytes{};
    // When random bytes fail, the partial ID is dropped and the empty result tells the caller.
    if (!RandomBytes(bytes)) return {};
    for (uint8_t b : bytes) {
      if (b >= 250) continue;
      int digit = b % 10;
      if (id.empty() && digit == 0) continue;
      id.push_back(static_cast<char>('0' + digit));
      if (id.size() == 9) break;
    }
  }
  return id;
}

bool NewSecret(std::string& secret, std::array<uint8_t, 32>& digest, std::string& error) {
  std::array<uint8_t, 32> secretBytes{};
  if (!RandomBytes(secretBytes)) {
    error = "no random numbers";
    return false;
  }
  // The secret is the 64-character hex text of 32 random bytes. The digest is taken over that
  // text, not over the raw bytes.
  secret = ToHex(secretBytes);
  SecureZero(secretBytes.data(), secretBytes.size());
  auto d = Sha256Of(secret);
  if (!d) {
    error = "hashing failed";
    return false;
  }
  std::copy(d->begin(), d->end(), digest.begin());
  return true;
}

bool SecretMatches(std::string_view stored, std::string_view secret) {
  auto presented = Sha256Of(secret);
  if (!presented) return false;
  std::string known(32, '\0');  // a digest no secret has, for unknown IDs
  // The comparison below runs whether or not a 32-byte digest was stored, so the time taken does
  // not depend on the ID being known.
  bool found = stored.size() == 32;
  if (found) known.assign(stored.data(), 32);
  std::string_view got(reinterpret_cast<const char*>(presented->data()), presented->size());
  bool differ = ConstantTimeDiffer(known, got);
  return found && !differ;
}

bool IsPostgresAddress(std::string_view where) {
  return where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0;
}

std::unique_ptr<Registry> Registry::Open(const std::string& where, std::string& error) {
  if (IsPostgresAddress(where)) return OpenPostgresRegistry(where, error);
  // Seven characters, the length of "sqlite:", are cut, and the rest is the path.
  if (where.rfind("sqlite:", 0) == 0) return OpenSqliteRegistry(where.substr(7), error);
  return OpenSqliteRegistry(where, error);
}

namespace {

// The database holds the digests of every secret: only its owner may read it.
// SQLite gives its -wal and -shm files the mode of the database file, so the
// file is created private before SQLite opens it, and a database (and its
// companions) left readable by an older version is made private.
bool MakePrivate(const std::string& path, std::string& error) {
  // An in-memory database and an empty path have no file whose mode could be set.
  if (path.empty() || path == ":memory:") return true;
  // Creating the file with 0600 before SQLite opens it means the process umask can only narrow
  // that mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot open database " + path;
    return false;
  }
  ::close(fd);
  for (const std::string& p : {path, path + "-wal", path + "-shm", path + "-journal"}) {
    struct stat st {};
    // Only group and other bits are cleared. For example, 0644 becomes 0600. Companion files that
    // do not exist fail stat and are skipped.
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 077) != 0) ::chmod(p.c_str(), st.st_mode & 0700);
  }
  return true;
}

class SqliteRegistry : public Registry {
 public:
  ~SqliteRegistry() override;
  static std::unique_ptr<Registry> Open(const std::string& path, std::string& error);
  std::optional<NewIdentity> Register(std::string_view appVersion, int64_t nowUnix, std::string& error) override;
  bool Verify(std::string_view id, std::string_view secret, int64_t* createdUnix) override;
  int64_t Count() override;

 private:
  // Guards db_ and all three statements. The connection is opened with NOMUTEX, so this lock is
  // its only serialisation.
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* count_ = nullptr;
};

SqliteRegistry::~SqliteRegistry() {
  sqlite3_finalize(insert_);
  sqlite3_finalize(select_);
  sqlite3_finalize(count_);
  if (db_) sqlite3_close(db_);
}

std::unique_ptr<Registry> SqliteRegistry::Open(const std::string& path, std::string& error) {
  if (!MakePrivate(path, error)) return nullptr;
  auto r = std::make_unique<SqliteRegistry>();
  // When open fails but db_ is set, returning null lets the destructor close it.
  if (sqlite3_open_v2(path.c_str(), &r->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    error = "cannot open database " + path + ": " + (r->db_ ? sqlite3_errmsg(r->db_) : "out of memory");
    return nullptr;
  }
  // Waits up to five seconds for a lock held by another connection before a statement fails with
  // busy.
  sqlite3_busy_timeout(r->db_, 5000);
  char* msg = nullptr;
  const char* setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
  if (sqlite3_exec(r->db_, setup, nullptr, nullptr, &msg) != SQLITE_OK ||
      sqlite3_exec(r->db_, kSchema, nullptr, nullptr, &msg) != SQLITE_OK) {
    error = "cannot set up database " + path + ": " + (msg ? msg : "unknown error");
    sqlite3_free(msg);
    return nullptr;
  }
  if (sqlite3_prepare_v2(r->db_,
                         "INSERT OR IGNORE INTO identities (id, secret_sha256, created, app_version) VALUES (?,?,?,?)",
                         -1, &r->insert_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(r->db_, "SELECT secret_sha256, created FROM identities WHERE id = ?", -1, &r->select_, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v2(r->db_, "SELECT COUNT(*) FROM identities", -1, &r->count_, nullptr) != SQLITE_OK) {
    error = std::string("cannot prepare statements: ") + sqlite3_errmsg(r->db_);
    return nullptr;
  }
  return r;
}

std::optional<NewIdentity> SqliteRegistry::Register(std::string_view appVersion, int64_t nowUnix, std::string& error) {
  std::array<uint8_t, 32> secretBytes{};
  if (!RandomBytes(secretBytes)) {
    error = "no random numbers";
    return std::nullopt;
  }
  NewIdentity out;
  out.secret = ToHex(secretBytes);
  SecureZero(secretBytes.data(), secretBytes.size());
  auto digest = Sha256Of(out.secret);
  if (!digest) {
    error = "hashing failed";
    return std::nullopt;
  }
  // The random secret and its digest are made before the lock, so the lock covers only the
  // database work.
  std::lock_guard<std::mutex> lock(mutex_);
  // A collision with an existing ID is rare (one in 900 million per ID issued);
  // a few tries make a failure practically impossible until the space fills up.
  for (int attempt = 0; attempt < 32; ++attempt) {
    std::string id = RandomRegistryId();
    // An empty ID means random bytes failed. The loop ends and the call reports no unused ID.
    if (id.empty()) break;
    sqlite3_reset(insert_);
    sqlite3_clear_bindings(insert_);
    sqlite3_bind_text(insert_, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert_, 2, digest->data(), static_cast<int>(digest->size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert_, 3, nowUnix);
    sqlite3_bind_text(insert_, 4, appVersion.data(), static_cast<int>(appVersion.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(insert_);
    if (rc != SQLITE_DONE) {
      error = std::string("database insert failed: ") + sqlite3_errmsg(db_);
      sqlite3_reset(insert_);
      return std::nullopt;
    }
    // INSERT OR IGNORE completes with no row added when the ID is taken. A change count of 1 means
    // this ID is new, and any other count moves on to the next try.
    if (sqlite3_changes(db_) == 1) {
      sqlite3_reset(insert_);
      out.id = std::move(id);
      return out;
    }
  }
  sqlite3_reset(insert_);
  error = "no unused ID found";
  return std::nullopt;
}

bool SqliteRegistry::Verify(std::string_view id, std::string_view secret, int64_t* createdUnix) {
  auto presented = Sha256Of(secret);
  if (!presented) return false;
  std::string stored(32, '\0');  // a digest no secret has, for unknown IDs
  bool found = false;
  int64_t created = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sqlite3_reset(select_);
    sqlite3_bind_text(select_, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    // A row counts only if its digest is exactly 32 bytes. Any other size is treated like an
    // unknown ID.
    if (sqlite3_step(select_) == SQLITE_ROW && sqlite3_column_bytes(select_, 0) == 32) {
      const void* blob = sqlite3_column_blob(select_, 0);
      if (blob) {
        stored.assign(static_cast<const char*>(blob), 32);
        created = sqlite3_column_int64(select_, 1);
        found = true;
      }
    }
    // Reset and clear bindings drop the bound id, so the statement is idle for the next caller.
    sqlite3_reset(select_);
    sqlite3_clear_bindings(select_);
  }
  std::string_view got(reinterpret_cast<const char*>(presented->data()), presented->size());
  bool differ = ConstantTimeDiffer(stored, got);
  // createdUnix may be null. It is written only on a match.
  if (found && !differ && createdUnix) *createdUnix = created;
  return found && !differ;
}

int64_t SqliteRegistry::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  sqlite3_reset(count_);
  int64_t n = 0;
  // A failed step reports 0 identities.
  if (sqlite3_step(count_) == SQLITE_ROW) n = sqlite3_column_int64(count_, 0);
  sqlite3_reset(count_);
  return n;
}

}  // namespace

std::unique_ptr<Registry> OpenSqliteRegistry(const std::string& path, std::string& error) {
  return SqliteRegistry::Open(path, error);
}

}  // namespace morvanta::server
