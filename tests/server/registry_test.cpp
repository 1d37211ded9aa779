/*
 * Opens a Registry on a SQLite file in a per-test temporary directory and checks that Register
 * issues distinct IDs with 64-character lowercase hex secrets, and that Verify accepts only the
 * matching ID and secret. Reading the file directly shows each row holding the SHA-256 digest of
 * the secret with the creation time and app version, and a reopened registry still verifies. The
 * fixture names the directory after the process ID and test name and removes it before and after
 * each test. Further tests check that the database files are owner-only under a permissive umask
 * and that an unusable path fails with an error text.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crypto.h"
#include "core/hex.h"
#include "core/peer_id.h"
#include "server/registry.h"

using namespace morvanta;
using namespace morvanta::server;

namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("registry_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers of an earlier run with the same process ID and test name.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "ids.db").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(RegistryTest, IssuesIdentitiesThatVerify) {
  std::string error;
  auto reg = Registry::Open(path_, error);
  ASSERT_TRUE(reg) << error;
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    auto id = reg->Register("0.7.4", 1700000000, error);
    ASSERT_TRUE(id) << error;
    EXPECT_TRUE(IsValidPeerId(id->id)) << id->id;
    EXPECT_NE(id->id[0], '0');
    EXPECT_TRUE(IsLowerHex(id->secret, 64)) << id->secret;
    EXPECT_TRUE(ids.insert(id->id).second) << "ID issued twice: " << id->id;
  }
  auto a = reg->Register("0.7.4", 1, error);
  ASSERT_TRUE(a);
  EXPECT_TRUE(reg->Verify(a->id, a->secret));
  std::string wrong = a->secret;
  // Switching the last character between '0' and '1' yields a secret that differs in one place and
  // keeps its length.
  wrong[63] = wrong[63] == '0' ? '1' : '0';
  EXPECT_FALSE(reg->Verify(a->id, wrong));
  EXPECT_FALSE(reg->Verify(a->id, ""));
  EXPECT_FALSE(reg->Verify("100000000", a->secret));
  // 200 from the loop plus a.
  EXPECT_EQ(reg->Count(), 201);
}

TEST_F(RegistryTest, StoresOnlyTheDigestAndSurvivesRestart) {
  std::string error;
  NewIdentity issued;
  {
    auto reg = Registry::Open(path_, error);
    ASSERT_TRUE(reg) << error;
    issued = *reg->Register("0.7.4", 1700000123, error);
  }
  // The registry from the block above is already destroyed here, so the file is read through
  // SQLite alone.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT id, secret_sha256, created, app_version FROM identities", -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))), issued.id);
  auto digest = *Sha256Of(issued.secret);
  // The digest column must be exactly 32 bytes, the size of a SHA-256 digest, and equal the digest
  // of the issued secret.
  ASSERT_EQ(sqlite3_column_bytes(st, 1), 32);
  EXPECT_EQ(std::memcmp(sqlite3_column_blob(st, 1), digest.data(), 32), 0);
  EXPECT_EQ(sqlite3_column_int64(st, 2), 1700000123);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))), "0.7.4");
  sqlite3_finalize(st);
  sqlite3_close(db);

  auto reopened = Registry::Open(path_, error);
  ASSERT_TRUE(reopened) << error;
  EXPECT_TRUE(reopened->Verify(issued.id, issued.secret));
}

TEST_F(RegistryTest, VerifyTellsTheRegistrationTime) {
  std::string error;
  auto reg = Registry::Open(path_, error);
  ASSERT_TRUE(reg) << error;
  auto a = reg->Register("0.7.4", 1700000321, error);
  ASSERT_TRUE(a);
  int64_t created = -1;
  EXPECT_TRUE(reg->Verify(a->id, a->secret, &created));
  EXPECT_EQ(created, 1700000321);
  created = -1;
  // A failed Verify leaves created as it was.
  EXPECT_FALSE(reg->Verify(a->id, std::string(64, '0'), &created));
  EXPECT_EQ(created, -1);
}

// The file of secret digests and its WAL and SHM companions are the owner's
// alone, whatever the umask; a database left readable earlier is tightened.
TEST_F(RegistryTest, DatabaseFilesArePrivate) {
  namespace fs = std::filesystem;
  // Under umask 022 new files would be readable by group and others, so only the registry's own
  // settings can leave them private; the old umask is restored at the end.
  mode_t old = ::umask(022);
  std::string error;
  {
    auto reg = Registry::Open(path_, error);
    ASSERT_TRUE(reg) << error;
    ASSERT_TRUE(reg->Register("0.7.4", 1, error));
    for (const std::string& p : {path_, path_ + "-wal", path_ + "-shm"}) {
      ASSERT_TRUE(fs::exists(p)) << p;
      EXPECT_EQ(fs::status(p).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
          << p;
    }
  }
  // Widens the database to group and others read, then checks that Open narrows it again.
  fs::permissions(path_, fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
  auto reopened = Registry::Open(path_, error);
  ASSERT_TRUE(reopened) << error;
  EXPECT_EQ(fs::status(path_).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  ::umask(old);
}

TEST_F(RegistryTest, UnusablePathIsReported) {
  std::string error;
  // The parent directory "missing" does not exist.
  EXPECT_FALSE(Registry::Open((dir_ / "missing" / "x.db").string(), error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
