/*
 * Checks the core crypto helpers against fixed expected outputs: one-shot and incremental SHA-256,
 * HMAC, PBKDF2 and HKDF digests, whole-file hashing, AES-256-GCM sealing with tamper detection,
 * and the constant-time compare and wipe helpers.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/crypto.h"
#include "core/hex.h"

using namespace morvanta;

// Reference values computed with Python's hashlib and hmac modules.
TEST(Crypto, Sha256AndHmacVectors) {
  EXPECT_EQ(ToHex(*Sha256Of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ToHex(*Sha256Of("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Feeding "abc" through two Update calls must give the same digest as the one-shot hash above.
  Sha256 h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(ToHex(*h.Final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(ToHex(*HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, Pbkdf2Vector) {
  // hashlib.pbkdf2_hmac('sha256', b'password', b'salt', 4096, 32)
  uint8_t out[32];
  ASSERT_TRUE(Pbkdf2HmacSha256("password", "salt", 4096, out));
  EXPECT_EQ(ToHex(out), "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
  // Zero iterations is rejected instead of producing output.
  EXPECT_FALSE(Pbkdf2HmacSha256("password", "salt", 0, out));
}

TEST(Crypto, FileHashCrossesBlockBoundary) {
  // The process id keeps test runs that happen at the same time from sharing one file.
  auto path = std::filesystem::temp_directory_path() / ("mr_core_hash_" + std::to_string(::getpid()));
  // One MiB plus three bytes, so the data does not end on a power-of-two block and the file hash
  // must handle a short last read.
  std::string data((1 << 20) + 3, 'x');
  {
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  EXPECT_EQ(*Sha256File(path), *Sha256Of(data));
  std::filesystem::remove(path);
  // Once the file is gone, the hash reports failure instead of a digest.
  EXPECT_FALSE(Sha256File(path));
}

TEST(Crypto, AesGcmRoundTripAndTamper) {
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 12> nonce{};
  ASSERT_TRUE(RandomBytes(key));
  ASSERT_TRUE(RandomBytes(nonce));
  std::string text = "a secret of sixty-four characters would go here................";
  auto sealed = Aes256GcmSeal(key, nonce, AsBytes(text));
  ASSERT_TRUE(sealed);
  // Sealing gives a ciphertext as long as the text, followed by the 16-byte GCM tag.
  EXPECT_EQ(sealed->size(), text.size() + 16);
  auto opened = Aes256GcmOpen(key, nonce, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(AsText(*opened), text);
  (*sealed)[3] ^= 1;
  // Flipping one bit of the sealed bytes must make opening fail.
  EXPECT_FALSE(Aes256GcmOpen(key, nonce, *sealed));
  // Five bytes are fewer than a tag, so opening fails.
  EXPECT_FALSE(Aes256GcmOpen(key, nonce, std::vector<uint8_t>(5)));
}

TEST(Crypto, HkdfVector) {
  // RFC 5869 test case 1.
  auto ikm = *FromHex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  auto salt = *FromHex("000102030405060708090a0b0c");
  auto info = *FromHex("f0f1f2f3f4f5f6f7f8f9");
  uint8_t out[42];
  // The 42-byte output length comes from the test case, and HKDF must fill all of out.
  ASSERT_TRUE(HkdfSha256(ikm, salt, AsText(info), out));
  EXPECT_EQ(ToHex(out),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Crypto, ConstantTimeDifferAndWipe) {
  EXPECT_FALSE(ConstantTimeDiffer("abc", "abc"));
  EXPECT_TRUE(ConstantTimeDiffer("abc", "abd"));
  // A difference in length counts as a difference.
  EXPECT_TRUE(ConstantTimeDiffer("abc", "ab"));
  EXPECT_FALSE(ConstantTimeDiffer("", ""));
  std::string s = "secret";
  SecureWipe(s);
  // The wipe leaves the string empty.
  EXPECT_TRUE(s.empty());
}
