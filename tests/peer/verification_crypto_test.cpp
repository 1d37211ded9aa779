// Verification MACs, safety codes and fingerprints. The expected values were
// computed independently with Python's hmac and hashlib.
#include "peer/verification.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>

namespace morvanta {
namespace {

// The same nonce strings and fingerprints feed every vector below, so a change in an expected
// value traces back to the one argument that differs between calls.
constexpr std::string_view kNh = "00112233445566778899aabbccddeeff";
constexpr std::string_view kNv = "ffeeddccbbaa99887766554433221100";
constexpr std::string_view kHostFp = "SHA-256 11:22:33:44:AA:BB";
constexpr std::string_view kViewerFp = "SHA-256 55:66:77:88:CC:DD";

// Bytes 0, 1, ..., 31; the Key(0) helper of the control-channel tests builds the same key.
std::array<uint8_t, 32> CountingKey() {
  std::array<uint8_t, 32> key{};
  std::iota(key.begin(), key.end(), 0);
  return key;
}

TEST(ChannelMac, MatchesIndependentVectors) {
  const auto key = CountingKey();
  // The first two calls differ only in the role argument and the first and third only in the
  // purpose, so both inputs must change the MAC.
  EXPECT_EQ(ChannelMacWithKey(key, "ctl", "host", kHostFp, kViewerFp, kNh, kNv),
            "ed5f796996087566f51968b0e14fa70e6d99bcd72683b3eb65f45a99c730646d");
  EXPECT_EQ(ChannelMacWithKey(key, "ctl", "viewer", kHostFp, kViewerFp, kNh, kNv),
            "7dba59a5e3f740b5ad4f6e7dafa637b614b96365adf85e00572ed7c9844e381b");
  EXPECT_EQ(ChannelMacWithKey(key, "files", "host", kHostFp, kViewerFp, kNh, kNv),
            "8db9b646cc4fa5811dc2745c3784a0bd9747513267fd4ded77281e1ee6540d50");
}

TEST(SafetyCode, MatchesIndependentVectors) {
  EXPECT_EQ(SafetyCode(CountingKey(), kNh, kNv), "595 388");
  std::array<uint8_t, 32> key;
  // All 32 bytes 0xA5, a second key showing that the code follows the key.
  key.fill(0xA5);
  EXPECT_EQ(SafetyCode(key, kNh, kNv), "626 387");
}

TEST(SafetyCode, FormatsTwoGroupsWithLeadingZeros) {
  const std::pair<uint32_t, const char*> cases[] = {
      {42917, "042 917"}, {7, "000 007"}, {0, "000 000"}, {999999, "999 999"}, {100000, "100 000"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(FormatSafetyCode(n), text) << n;
}

TEST(E2eContext, HoldsKeyAndNoncesUntilWiped) {
  E2eContext ctx;
  EXPECT_EQ(ctx.ChannelMac("ctl", "host", kHostFp, kViewerFp), "");
  EXPECT_FALSE(ctx.HasHostNonce());

  const auto key = CountingKey();
  // Setting the flags before Set() shows that installing a key clears both verification flags.
  ctx.peerVerified = true;
  ctx.filesVerified = true;
  ASSERT_TRUE(ctx.Set(key, kNh, kNv));
  EXPECT_FALSE(ctx.peerVerified);
  EXPECT_FALSE(ctx.filesVerified);
  EXPECT_TRUE(ctx.HasHostNonce());
  EXPECT_EQ(ctx.SafetyCode(), "595 388");
  EXPECT_EQ(ctx.ChannelMac("ctl", "viewer", kHostFp, kViewerFp),
            "7dba59a5e3f740b5ad4f6e7dafa637b614b96365adf85e00572ed7c9844e381b");

  ctx.peerVerified = true;
  // After Wipe() the context reads as never keyed: no code, no host nonce and an empty MAC.
  ctx.Wipe();
  EXPECT_FALSE(ctx.peerVerified);
  EXPECT_EQ(ctx.SafetyCode(), "");
  EXPECT_FALSE(ctx.HasHostNonce());
  // Nothing can be proven without the key.
  EXPECT_EQ(ctx.ChannelMac("ctl", "viewer", kHostFp, kViewerFp), "");
}

TEST(E2eContext, RefusesAKeyOfTheWrongSize) {
  E2eContext ctx;
  const std::array<uint8_t, 16> shortKey{};
  // A 16-byte key is refused and leaves the context unkeyed, with empty code and MAC.
  EXPECT_FALSE(ctx.Set(shortKey, kNh, kNv));
  EXPECT_EQ(ctx.SafetyCode(), "");
  EXPECT_EQ(ctx.ChannelMac("ctl", "host", kHostFp, kViewerFp), "");
}

TEST(DtlsFingerprint, ReadsTheFingerprintLine) {
  const std::string upper =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=fingerprint:SHA-256 AB:CD:EF:01\r\na=setup:actpass\r\n";
  const std::string lower =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=fingerprint:sha-256 ab:cd:ef:01\r\na=setup:actpass\r\n";
  struct Case {
    const char* name;
    std::string sdp;
    std::string expected;
  };
  // Algorithm name and hex come back upper-cased; CRLF and LF endings both work; the same
  // fingerprint repeated at media level in another case is accepted; two different ones give an
  // empty result; and only a line that begins with the attribute counts.
  const Case cases[] = {
      {"upper case", upper, "SHA-256 AB:CD:EF:01"},
      {"lower case reads the same", lower, "SHA-256 AB:CD:EF:01"},
      {"LF line ends", "v=0\ns=-\na=fingerprint:sha-256 01:02\na=x\n", "SHA-256 01:02"},
      {"last line without an end", "v=0\ns=-\na=fingerprint:sha-1 0A", "SHA-1 0A"},
      {"media-level repeat of the same certificate",
       "v=0\r\na=fingerprint:sha-256 AA:BB\r\nm=application 9\r\na=fingerprint:SHA-256 aa:bb\r\n", "SHA-256 AA:BB"},
      {"two different certificates", "v=0\r\na=fingerprint:sha-256 AA:BB\r\na=fingerprint:sha-256 AA:BC\r\n", ""},
      {"no fingerprint line", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\n", ""},
      {"attribute text inside another line does not count", "v=0\r\ns=a=fingerprint:sha-256 AA\r\n", ""},
      {"13 characters or fewer", "a=fingerprint", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DtlsFingerprintOfSdp(c.sdp), c.expected);
  }
  // No description yields an empty fingerprint; a given description is read through its SDP text.
  EXPECT_EQ(DtlsFingerprint(std::nullopt), "");
  EXPECT_EQ(DtlsFingerprint(rtc::Description{"offer", lower}), "SHA-256 AB:CD:EF:01");
}

TEST(ProofMatches, ComparesWholeProofs) {
  const std::string mac = "ed5f796996087566f51968b0e14fa70e6d99bcd72683b3eb65f45a99c730646d";
  std::string lastDiffers = mac;
  lastDiffers.back() = '0';
  std::string firstDiffers = mac;
  firstDiffers.front() = '0';
  struct Case {
    std::string proof;
    std::string expected;
    bool match;
  };
  // Proofs must match in length and content: a difference at either end, a prefix, a longer
  // string, or an empty side fails, and two empty strings fail too.
  const Case cases[] = {
      {mac, mac, true},
      {lastDiffers, mac, false},
      {firstDiffers, mac, false},
      {mac.substr(0, 63), mac, false},
      {mac + "0", mac, false},
      {"", "", false},
      {"", mac, false},
      {mac, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ProofMatches(c.proof, c.expected), c.match) << c.proof;
}

}  // namespace
}  // namespace morvanta
