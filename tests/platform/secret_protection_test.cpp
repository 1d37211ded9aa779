#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/paths.h"
#include "platform/secret_protection.h"
#include "temp_home.h"

namespace morvanta {
namespace {

constexpr char kSecret[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class SecretProtection : public ::testing::Test {
 protected:
  std::filesystem::path KeyFile() const { return home_.root() / "data" / "MorvantaRemote" / "secret.key"; }
  testing::TempHome home_;
};

TEST_F(SecretProtection, RoundTripAndBlobLayout) {
  std::string a = ProtectString(kSecret);
  std::string b = ProtectString(kSecret);
  // Version byte, 12-byte nonce, ciphertext, 16-byte tag.
  ASSERT_EQ(a.size(), 1 + 12 + 64 + 16);
  EXPECT_EQ(a[0], 1);
  EXPECT_NE(a, b);  // a fresh nonce each time
  EXPECT_EQ(a.find(kSecret), std::string::npos);
  EXPECT_EQ(UnprotectString(a), kSecret);
  EXPECT_EQ(UnprotectString(b), kSecret);
  EXPECT_EQ(UnprotectString(ProtectString("")), "");
}

TEST_F(SecretProtection, KeyFileIsPrivateAndApartFromTheConfiguration) {
  ASSERT_FALSE(ProtectString(kSecret).empty());
  struct stat st{};
  ASSERT_EQ(stat(KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(stat(KeyFile().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_FALSE(std::filesystem::exists(home_.root() / "config" / "MorvantaRemote" / "secret.key"));
}

TEST_F(SecretProtection, DamagedBlobsDoNotOpen) {
  const std::string blob = ProtectString(kSecret);
  ASSERT_FALSE(blob.empty());
  std::string otherVersion = blob;
  otherVersion[0] = 2;
  struct Case {
    const char* what;
    std::string blob;
  } cases[] = {
      {"empty", ""},
      {"header only", blob.substr(0, 13)},
      {"truncated tag", blob.substr(0, blob.size() - 1)},
      {"unknown version", otherVersion},
  };
  for (const auto& c : cases) EXPECT_EQ(UnprotectString(c.blob), "") << c.what;
  for (size_t at : {size_t{1}, size_t{13}, size_t{40}, blob.size() - 1}) {
    std::string flipped = blob;
    flipped[at] ^= 0x20;
    EXPECT_EQ(UnprotectString(flipped), "") << "byte " << at;
  }
}

TEST_F(SecretProtection, AnotherAccountsKeyFileDoesNotOpenIt) {
  const std::string blob = ProtectString(kSecret);
  home_.SwitchDataHome("other");
  // Unprotecting alone never creates a key file.
  EXPECT_EQ(UnprotectString(blob), "");
  EXPECT_FALSE(std::filesystem::exists(home_.root() / "other" / "MorvantaRemote" / "secret.key"));
  // Its own secrets work there.
  EXPECT_EQ(UnprotectString(ProtectString("x")), "x");
  EXPECT_EQ(UnprotectString(blob), "");
}

TEST_F(SecretProtection, UnusableKeyFileIsReplacedOnTheNextProtection) {
  std::filesystem::create_directories(KeyFile().parent_path());
  std::ofstream(KeyFile()) << "short";
  const std::string blob = ProtectString(kSecret);
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ(std::filesystem::file_size(KeyFile()), 32u);
  EXPECT_EQ(UnprotectString(blob), kSecret);
}

}  // namespace
}  // namespace morvanta
