/*
 * Tests the password building blocks: generating and normalising the readable password, deriving a
 * per-host key, computing and comparing the challenge proof, random hex nonces, the background key
 * cache, and host password rotation. Fixed hex vectors pin the derivation and the proof. A failing
 * KDF injected through detail::DerivePasswordKeyWith checks that failed derivations never yield
 * keys that agree.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/hex.h"
#include "session/host_password.h"
#include "session/password.h"

namespace morvanta {
namespace {

// Reference values computed independently with Python's hashlib:
//   hashlib.pbkdf2_hmac("sha256", b"abcd2345wxyz", b"KVX1:123456789", 200000, 32)
//   hmac.new(key, b"KVX1|pre|123456789|987654321|" + nh + b"|" + nv, hashlib.sha256)
constexpr char kKeyHex[] = "5925da1d8e9bc60eca84f96b789309601ba21be93b746b743f88d3945e093fdd";
// Key for the same password with host ID 987654321.
constexpr char kKeyOtherHostHex[] = "3b1e96051ea52eae43832a3a82f766050a373dd93cad89f5b2964f654fea772a";
constexpr char kNh[] = "00112233445566778899aabbccddeeff";
constexpr char kNv[] = "ffeeddccbbaa99887766554433221100";
// Proof expected from kKeyHex, host 123456789, viewer 987654321, kNh and kNv.
constexpr char kProof[] = "1df09c5e707e450b5faeb509d8fc4015f3d81ff496c0d9aabdcf74ab5b4fd034";

// Turns a hex vector into the raw key bytes, held in a std::string.
std::string KeyFromHex(const char* hex) {
  auto bytes = FromHex(hex);
  return std::string(bytes->begin(), bytes->end());
}

TEST(GeneratePassword, FormAndAlphabet) {
  const std::string alphabet = kPasswordAlphabet;
  std::set<std::string> seen;
  std::set<char> used;
  for (int i = 0; i < 500; ++i) {
    std::string p = GeneratePassword();
    // Form xxxx-xxxx-xxxx: 14 characters with hyphens at positions 4 and 9.
    ASSERT_EQ(p.size(), 14u) << p;
    for (size_t pos = 0; pos < p.size(); ++pos) {
      if (pos == 4 || pos == 9) {
        EXPECT_EQ(p[pos], '-') << p;
      } else {
        EXPECT_NE(alphabet.find(p[pos]), std::string::npos) << p;
        used.insert(p[pos]);
      }
    }
    seen.insert(p);
  }
  // No password repeats in 500 draws.
  EXPECT_EQ(seen.size(), 500u);
  // 6000 draws from 31 characters: every character shows up.
  EXPECT_EQ(used.size(), alphabet.size());
}

TEST(NormalizePassword, Cases) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"abcd-2345-wxyz", "abcd2345wxyz"},
      {"ABCD 2345 WXYZ", "abcd2345wxyz"},
      {"  aBcD-23 45_wxyZ!", "abcd2345wxyz"},
      {"", ""},
      {"---", ""},
      {"\xc3\xa4" "b\xe2\x82\xac" "c", "bc"},  // every byte of a non-ASCII character goes
  };
  // In these cases letters are lowered, and spaces, hyphens, underscores, punctuation and
  // non-ASCII bytes are removed.
  for (const auto& c : cases) EXPECT_EQ(NormalizePassword(c.input), c.expected) << c.input;
  std::string generated = GeneratePassword();
  // A generated password normalises to its twelve characters without the two hyphens.
  std::string withoutHyphens = generated.substr(0, 4) + generated.substr(5, 4) + generated.substr(10, 4);
  EXPECT_EQ(NormalizePassword(generated), withoutHyphens);
}

TEST(DerivePasswordKey, MatchesReferenceVector) {
  // Normalisation happens inside the derivation, and the host ID is an input, so the key depends
  // only on the normalised password and the host.
  EXPECT_EQ(ToHex(DerivePasswordKey("abcd2345wxyz", "123456789")), kKeyHex);
  // Typed differently, the same password.
  EXPECT_EQ(ToHex(DerivePasswordKey("ABCD-2345 wxyz", "123456789")), kKeyHex);
  // Same password, another host: another key.
  EXPECT_EQ(ToHex(DerivePasswordKey("abcd2345wxyz", "987654321")), kKeyOtherHostHex);
}

TEST(ComputeProof, MatchesReferenceVectorAndBindsEveryInput) {
  const std::string key = KeyFromHex(kKeyHex);
  const std::string proof = ComputeProof(key, "123456789", "987654321", kNh, kNv);
  EXPECT_EQ(proof, kProof);
  // ProofsDiffer returning false means the two proofs are equal.
  EXPECT_FALSE(ProofsDiffer(proof, kProof));

  const std::string otherKey = KeyFromHex(kKeyOtherHostHex);
  struct Variant {
    const char* what;
    std::string proof;
  } variants[] = {
      {"ids swapped", ComputeProof(key, "987654321", "123456789", kNh, kNv)},
      {"nonces swapped", ComputeProof(key, "123456789", "987654321", kNv, kNh)},
      {"other key", ComputeProof(otherKey, "123456789", "987654321", kNh, kNv)},
      {"other nh", ComputeProof(key, "123456789", "987654321", kNv, kNv)},
  };
  // Swapping the IDs or the nonces, or changing the key or nh, gives another 64-character proof.
  for (const auto& v : variants) {
    EXPECT_EQ(v.proof.size(), 64u) << v.what;
    EXPECT_TRUE(ProofsDiffer(v.proof, proof)) << v.what;
  }
}

// A length mismatch or any differing character makes proofs differ, and two empty strings differ
// too.
TEST(ProofsDiffer, Cases) {
  const std::string p = kProof;
  struct Case {
    std::string a, b;
    bool differ;
  } cases[] = {
      {p, p, false},
      {p, p.substr(0, 63), true},
      {p, p.substr(0, 63) + "0", true},
      {"0" + p.substr(1), p, true},
      {"", "", true},  // a failed computation never matches an empty answer
      {p, "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ProofsDiffer(c.a, c.b), c.differ) << c.a << " / " << c.b;
}

// Reports failure after zeroing its output.
bool FailingKdf(std::string_view, std::string_view, uint32_t, std::span<uint8_t> out) {
  // A failed call may leave anything behind; zeros are the dangerous case.
  std::fill(out.begin(), out.end(), 0);
  return false;
}

TEST(DerivePasswordKey, FailedDerivationsNeverAgree) {
  std::string a = detail::DerivePasswordKeyWith(&FailingKdf, "abcd2345wxyz", "123456789");
  std::string b = detail::DerivePasswordKeyWith(&FailingKdf, "abcd2345wxyz", "123456789");
  ASSERT_EQ(a.size(), kPasswordKeySize);
  ASSERT_EQ(b.size(), kPasswordKeySize);
  // Both failed derivations still return full-size keys, yet the two differ, so they cannot
  // produce matching proofs.
  EXPECT_NE(a, b);
  EXPECT_TRUE(ProofsDiffer(ComputeProof(a, "123456789", "987654321", kNh, kNv),
                           ComputeProof(b, "123456789", "987654321", kNh, kNv)));
  // A missing key gives a proof that matches nothing.
  EXPECT_EQ(ComputeProof("", "123456789", "987654321", kNh, kNv), "");
  // A key of the wrong size gives an empty proof, which ProofsDiffer never matches.
  EXPECT_EQ(ComputeProof("short", "123456789", "987654321", kNh, kNv), "");
}

TEST(RandomHex, LengthAndFreshness) {
  // 16 random bytes give 32 lowercase hex characters.
  std::string a = RandomHex(16), b = RandomHex(16);
  EXPECT_TRUE(IsLowerHex(a, 32)) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(RandomHex(0), "");
}

TEST(PasswordKeyCache, QuickRequestsCollapseAndOnlyTheLatestIsServed) {
  PasswordKeyCache cache;
  std::vector<std::string> passwords;
  for (int i = 0; i < 40; ++i) passwords.push_back(GeneratePassword());
  for (const auto& p : passwords) cache.Precompute(p, "123456789");
  // Waits up to 60 s for the cache to finish its pending work.
  ASSERT_TRUE(cache.WaitIdle(std::chrono::seconds(60)));
  // One in progress plus the newest queued: requests in between are dropped.
  EXPECT_LE(cache.CompletedDerivations(), 3u);
  // Only the latest password has a key, and only for the host ID it was derived with; the first
  // password's request was dropped.
  EXPECT_EQ(cache.Lookup(passwords.back(), "123456789"), DerivePasswordKey(passwords.back(), "123456789"));
  EXPECT_EQ(cache.Lookup(passwords.front(), "123456789"), "");
  EXPECT_EQ(cache.Lookup(passwords.back(), "987654321"), "");
}

TEST(HostPassword, RotationRefreshesResetsAndInvalidatesTheOldKey) {
  HostPasswordState state;
  state.hostId = "123456789";
  state.currentPassword = GeneratePassword();
  // Starts the background derivation; waiting lets KeyForCurrentPassword take the key from the
  // cache.
  PrecomputePasswordKey(state);
  ASSERT_TRUE(state.keyCache.WaitIdle(std::chrono::seconds(30)));
  const std::string oldPassword = state.currentPassword;
  const std::string oldKey = KeyForCurrentPassword(state);
  const std::string oldProof = ComputeProof(DerivePasswordKey(oldPassword, "123456789"), "123456789",
                                            "987654321", kNh, kNv);
  // The cached key proves the same as a direct derivation.
  EXPECT_FALSE(ProofsDiffer(oldProof, ComputeProof(oldKey, "123456789", "987654321", kNh, kNv)));

  std::vector<std::string> shown;
  state.refreshDisplay = [&](const std::string& p) { shown.push_back(p); };
  // Set to 2 so the check below shows that rotation resets it.
  state.wrongPasswordCount = 2;
  RotatePassword(state, "3 wrong passwords");
  EXPECT_EQ(state.wrongPasswordCount, 0);
  EXPECT_NE(state.currentPassword, oldPassword);
  // refreshDisplay runs exactly once, with the new password.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], state.currentPassword);

  // Checked before the background derivation can have finished: the stale
  // cache entry must not be used.
  const std::string key = KeyForCurrentPassword(state);
  EXPECT_EQ(key, DerivePasswordKey(state.currentPassword, "123456789"));
  EXPECT_TRUE(ProofsDiffer(oldProof, ComputeProof(key, "123456789", "987654321", kNh, kNv)));
}

TEST(HostPassword, NoPasswordGivesNoKey) {
  HostPasswordState state;
  state.hostId = "123456789";
  // With no current password, there is no key.
  EXPECT_EQ(KeyForCurrentPassword(state), "");
}

}  // namespace
}  // namespace morvanta
