#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/user_paths.h"
#include "platform/secret_protection.h"
#include "temp_home.h"

namespace morvanta {
namespace {

constexpr char kSecret[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A machine-id file inside the test's folder, so that no test depends on the
// machine it runs on.
struct MachineIdFile {
  std::filesystem::path path;
  MachineIdSource source() const { return {{path}}; }
  void Write(const std::string& id) const { std::ofstream(path) << id << "\n"; }
};

class SecretProtectionTest : public ::testing::Test {
 protected:
  std::filesystem::path KeyFile() const { return home_.root() / "data" / "MorvantaRemote" / "secret.key"; }
  MachineIdFile IdFile(const char* name) const { return {home_.root() / name}; }
  testing::TempHome home_;
};

// Every behaviour holds with a machine id and without one (most containers):
// the parameter says whether the machine-id file exists.
class SecretProtection : public SecretProtectionTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (HasMachineId()) machineId_.Write("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  }
  bool HasMachineId() const { return GetParam(); }
  uint8_t ExpectedVersion() const { return HasMachineId() ? 1 : 2; }
  std::string Protect(std::string_view plain) const { return ProtectString(plain, machineId_.source()); }
  std::string Unprotect(std::string_view blob) const { return UnprotectString(blob, machineId_.source()); }

  MachineIdFile machineId_ = IdFile("machine-id");
};

INSTANTIATE_TEST_SUITE_P(MachineId, SecretProtection, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Present" : "Missing"; });

TEST_P(SecretProtection, RoundTripAndBlobLayout) {
  std::string a = Protect(kSecret);
  std::string b = Protect(kSecret);
  // Version byte, 12-byte nonce, ciphertext, 16-byte tag.
  ASSERT_EQ(a.size(), 1 + 12 + 64 + 16);
  EXPECT_EQ(a[0], ExpectedVersion());
  EXPECT_NE(a, b);  // a fresh nonce each time
  EXPECT_EQ(a.find(kSecret), std::string::npos);
  EXPECT_EQ(Unprotect(a), kSecret);
  EXPECT_EQ(Unprotect(b), kSecret);
  EXPECT_EQ(Unprotect(Protect("")), "");
}

TEST_P(SecretProtection, KeyFileIsPrivateAndApartFromTheConfiguration) {
  ASSERT_FALSE(Protect(kSecret).empty());
  struct stat st{};
  ASSERT_EQ(stat(KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(stat(KeyFile().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_FALSE(std::filesystem::exists(home_.root() / "config" / "MorvantaRemote" / "secret.key"));
}

TEST_P(SecretProtection, DamagedBlobsDoNotOpen) {
  const std::string blob = Protect(kSecret);
  ASSERT_FALSE(blob.empty());
  std::string unknownVersion = blob;
  unknownVersion[0] = 3;
  // The same bytes claiming the other scheme: the key differs, so it fails.
  std::string otherScheme = blob;
  otherScheme[0] = static_cast<char>(3 - ExpectedVersion());
  struct Case {
    const char* what;
    std::string blob;
  } cases[] = {
      {"empty", ""},
      {"header only", blob.substr(0, 13)},
      {"truncated tag", blob.substr(0, blob.size() - 1)},
      {"unknown version", unknownVersion},
      {"other scheme's version", otherScheme},
  };
  for (const auto& c : cases) EXPECT_EQ(Unprotect(c.blob), "") << c.what;
  for (size_t at : {size_t{1}, size_t{13}, size_t{40}, blob.size() - 1}) {
    std::string flipped = blob;
    flipped[at] ^= 0x20;
    EXPECT_EQ(Unprotect(flipped), "") << "byte " << at;
  }
}

TEST_P(SecretProtection, AnotherAccountsKeyFileDoesNotOpenIt) {
  const std::string blob = Protect(kSecret);
  home_.SwitchDataHome("other");
  // Unprotecting alone never creates a key file.
  EXPECT_EQ(Unprotect(blob), "");
  EXPECT_FALSE(std::filesystem::exists(home_.root() / "other" / "MorvantaRemote" / "secret.key"));
  // Its own secrets work there.
  EXPECT_EQ(Unprotect(Protect("x")), "x");
  EXPECT_EQ(Unprotect(blob), "");
}

TEST_P(SecretProtection, UnusableKeyFileIsReplacedOnTheNextProtection) {
  std::filesystem::create_directories(KeyFile().parent_path());
  std::ofstream(KeyFile()) << "short";
  const std::string blob = Protect(kSecret);
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ(std::filesystem::file_size(KeyFile()), 32u);
  EXPECT_EQ(Unprotect(blob), kSecret);
}

TEST_F(SecretProtectionTest, BoundToTheMachineIdWhereThereIsOne) {
  const MachineIdFile here = IdFile("here"), elsewhere = IdFile("elsewhere"), none = IdFile("none");
  here.Write("11111111111111111111111111111111");
  elsewhere.Write("22222222222222222222222222222222");
  const std::string blob = ProtectString(kSecret, here.source());
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ(UnprotectString(blob, here.source()), kSecret);
  // The same home folder on another machine, or where the id has gone.
  EXPECT_EQ(UnprotectString(blob, elsewhere.source()), "");
  EXPECT_EQ(UnprotectString(blob, none.source()), "");
}

TEST_F(SecretProtectionTest, MachineIdIsTakenFromTheFirstFileThatHasOne) {
  const MachineIdFile empty = IdFile("empty"), missing = IdFile("missing"), second = IdFile("second");
  std::ofstream(empty.path) << "";
  second.Write("33333333333333333333333333333333");
  const MachineIdSource fallbackChain{{missing.path, empty.path, second.path}};
  const std::string blob = ProtectString(kSecret, fallbackChain);
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ(blob[0], 1);
  EXPECT_EQ(UnprotectString(blob, second.source()), kSecret);
}

TEST_F(SecretProtectionTest, WithoutMachineIdTheKeyFileAloneKeepsTheIdentity) {
  const MachineIdFile none = IdFile("none"), appeared = IdFile("appeared");
  const std::string blob = ProtectString(kSecret, none.source());
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ(blob[0], 2);
  // A later start on the same machine, still without an id.
  EXPECT_EQ(UnprotectString(blob, none.source()), kSecret);
  // It never was bound to a machine, so an id that appears later changes nothing.
  appeared.Write("44444444444444444444444444444444");
  EXPECT_EQ(UnprotectString(blob, appeared.source()), kSecret);
}

}  // namespace
}  // namespace morvanta
