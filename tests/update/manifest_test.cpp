/*
 * Tests version comparison and the manifest version form, reading a manifest from JSON and the
 * rules ManifestValid applies against the update site, and Ed25519 signatures over the version,
 * url and sha256 fields. OpenSSL makes a fresh key pair and signs in the test itself. An empty key
 * setting means no key is configured, and then the rules alone decide.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/base64.h"
#include "core/hex.h"
#include "update/manifest.h"
#include "update/signature.h"
#include "update/version.h"

namespace morvanta {
namespace {

constexpr char kSite[] = "https://www.morvanta.net";
// Sixty-four hex digits, the length of a SHA-256 digest; they hash nothing.
const std::string kHash = std::string(64, 'a');
const std::string kUrl = std::string(kSite) + "/tools/remote/MorvantaRemote-0.7.5";

TEST(UpdateVersion, ComparesAsNumbersGroupByGroup) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"0.7.10", "0.7.4", 1},       // numbers, not text
      {"0.7.4.1", "0.7.4", 1},      // one more group
      {"0.7", "0.7.4", -1},         // one group fewer
      {"0.7.4", "0.7.4", 0},
      {"0.7.4.0", "0.7.4", 0},      // a trailing zero adds nothing
      {"1.0", "0.7.4", 1},
      {"0.8", "0.7.99", 1},
      {"0.07.5", "0.7.4", 1},       // leading zeros
      {"0.7.x", "0.7.4", -1},       // reading stops at x: 0.7
      {"0.7.5-beta", "0.7.4", 1},   // reading stops at -: 0.7.5
      {"abc", "0.7.4", -1},         // garbage reads as nothing
      {"", "0.0", 0},
      {"99999999999999999999.1", "0.7.4", 1},  // huge groups do not overflow into small ones
  };
  for (const Case& c : cases) {
    int got = CompareVersions(c.a, c.b);
    // Only the sign of the result counts, so both sides are reduced to -1, 0 or 1, and swapping
    // the arguments must flip it.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    int back = CompareVersions(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

TEST(UpdateVersion, ManifestVersionForm) {
  // Accepted forms have two to four groups of at most four digits; empty groups, blanks, letters
  // and other separators are refused.
  for (const char* good : {"0.7", "0.7.5", "1.2.3.4", "9999.0", "0.0.0"}) EXPECT_TRUE(IsManifestVersion(good)) << good;
  for (const char* bad : {"", "1", "1.2.3.4.5", "12345.1", "1..2", ".1.2", "1.2.", "v1.2", "1.2 ", " 1.2", "1.2-rc1",
                          "1,2", "1.2\n", "\xd9\xa1.\xd9\xa2"})
    EXPECT_FALSE(IsManifestVersion(bad)) << bad;
}

// Dereferences the parse result, so it is only given text that is a JSON object.
UpdateManifest Manifest(const std::string& json) { return ReadManifest(*ParseJsonObject(json)); }

Json GoodManifest() { return Json{{"version", "0.7.5"}, {"url", kUrl}, {"sha256", kHash}}; }

// The url must begin with the site exactly, in the same case and over https, and go past it; a
// host that only starts like the site's, or user info before another host, is refused.
TEST(UpdateManifest, Rules) {
  struct Case {
    const char* what;
    std::string key;
    Json value;  // null: remove the key
    bool valid;
  } cases[] = {
      {"as published", "version", "0.7.5", true},
      {"no version", "version", nullptr, false},
      {"no url", "url", nullptr, false},
      {"no sha256", "sha256", nullptr, false},
      {"version as a number", "version", 0.75, false},
      {"version of one group", "version", "1", false},
      {"version of five groups", "version", "0.7.5.1.2", false},
      {"version with a suffix", "version", "0.7.5-beta", false},
      {"version with a blank", "version", "0.7.5 ", false},
      {"url on another host", "url", "https://evil.example/MorvantaRemote", false},
      {"url on a host that begins like ours", "url", "https://www.morvanta.net.evil.example/x", false},
      {"url with user info", "url", "https://www.morvanta.net@evil.example/x", false},
      {"url over http", "url", "http://www.morvanta.net/tools/remote/x", false},
      {"url of the site alone", "url", "https://www.morvanta.net/", false},
      {"url in capitals", "url", "HTTPS://WWW.MORVANTA.NET/x", false},
      {"sha256 in capitals", "sha256", std::string(64, 'A'), true},
      {"sha256 of 63 digits", "sha256", std::string(63, 'a'), false},
      {"sha256 of 65 digits", "sha256", std::string(65, 'a'), false},
      {"sha256 with a non-hex digit", "sha256", std::string(63, 'a') + "g", false},
      {"unknown keys are ignored", "notes", "new icons", true},
  };
  // Each case starts from the valid manifest and changes or removes a single key.
  for (const Case& c : cases) {
    Json j = GoodManifest();
    if (c.value.is_null())
      j.erase(c.key);
    else
      j[c.key] = c.value;
    // The empty key setting means no signature is checked here.
    EXPECT_EQ(ManifestValid(Manifest(j.dump()), kSite, {}), c.valid) << c.what;
  }
}

TEST(UpdateManifest, UpperCaseHashReadsLowerCase) {
  Json j = GoodManifest();
  j["sha256"] = "ABCDEF" + std::string(58, '0');
  // The hash is lower-cased when read, which is why capital digits pass the rules.
  EXPECT_EQ(Manifest(j.dump()).sha256, "abcdef" + std::string(58, '0'));
}

TEST(UpdateManifest, SiteWithPortAndTrailingSlash) {
  // A trailing slash on the site does not double the slash before the fixed path.
  EXPECT_EQ(ManifestUrl("https://localhost:8443"), "https://localhost:8443/tools/remote/version.json");
  EXPECT_EQ(ManifestUrl("https://localhost:8443/"), "https://localhost:8443/tools/remote/version.json");
  Json j = GoodManifest();
  j["url"] = "https://localhost:8443/tools/remote/x";
  EXPECT_TRUE(ManifestValid(Manifest(j.dump()), "https://localhost:8443/", {}));
  // The port is part of the site: another port, or none, does not match.
  EXPECT_FALSE(ManifestValid(Manifest(j.dump()), "https://localhost:9443", {}));
  EXPECT_FALSE(ManifestValid(Manifest(j.dump()), "https://localhost", {}));
  // A site that is not https trusts nothing.
  j["url"] = "http://localhost:8443/tools/remote/x";
  EXPECT_FALSE(ManifestValid(Manifest(j.dump()), "http://localhost:8443", {}));
}

// An Ed25519 key pair made with OpenSSL for the test.
class SigningKey {
 public:
  // EVP_PKEY_Q_keygen makes a new Ed25519 key per object, freed by EVP_PKEY_free.
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
  UpdatePublicKey PublicKey() const {
    UpdatePublicKey out{};
    size_t len = out.size();
    // len goes in as the buffer size and comes back as the bytes written.
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &len), 1);
    return out;
  }
  std::string Sign(const std::string& text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    uint8_t sig[64];
    size_t len = sizeof sig;
    // Ed25519 signs the whole message in one call with no separate digest, hence the null digest
    // and EVP_DigestSign; the 64-byte signature is returned in Base64.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()), 1);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const uint8_t*>(text.data()), text.size()), 1);
    return Base64Encode(std::span<const uint8_t>(sig, len));
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

UpdateKeySetting Trusting(const SigningKey& key) { return {true, key.PublicKey()}; }

Json Signed(const SigningKey& key, Json j) {
  // Only the text built from version, url and sha256 is signed; sig itself and any other key are
  // outside it.
  j["sig"] = key.Sign(ManifestSignedText(j["version"].get<std::string>(), j["url"].get<std::string>(),
                                         j["sha256"].get<std::string>()));
  return j;
}

TEST(UpdateSignature, ValidOnlyWithTheRightKeyOverTheExactFields) {
  SigningKey ours;
  SigningKey theirs;
  Json j = Signed(ours, GoodManifest());
  EXPECT_TRUE(ManifestValid(Manifest(j.dump()), kSite, Trusting(ours)));
  EXPECT_FALSE(ManifestValid(Manifest(j.dump()), kSite, Trusting(theirs))) << "signed with another key";

  // One changed byte in any signed field breaks the signature (the fields
  // themselves still obey the rules).
  for (const char* field : {"version", "url", "sha256"}) {
    Json changed = j;
    std::string value = changed[field].get<std::string>();
    char& last = value.back();
    // A trailing 5 becomes 6 (version 0.7.6, url ending 0.7.6) and the last a of the hash becomes
    // b, so each changed field still obeys the rules.
    last = last == '5' ? '6' : last == 'a' ? 'b' : 'x';
    changed[field] = value;
    EXPECT_TRUE(ManifestValid(Manifest(changed.dump()), kSite, {})) << field << " still valid without a key";
    EXPECT_FALSE(ManifestValid(Manifest(changed.dump()), kSite, Trusting(ours))) << field << " changed";
  }
  Json flipped = j;
  std::string sig = flipped["sig"].get<std::string>();
  // Changing the first Base64 character alters the decoded signature.
  sig[0] = sig[0] == 'A' ? 'B' : 'A';
  flipped["sig"] = sig;
  EXPECT_FALSE(ManifestValid(Manifest(flipped.dump()), kSite, Trusting(ours))) << "changed signature";
}

TEST(UpdateSignature, RequiredWithAKeyIgnoredWithout) {
  SigningKey ours;
  Json unsigned_ = GoodManifest();
  // With a key configured, a missing or unreadable sig makes the manifest invalid.
  EXPECT_FALSE(ManifestValid(Manifest(unsigned_.dump()), kSite, Trusting(ours)));
  unsigned_["sig"] = "not a signature";
  EXPECT_FALSE(ManifestValid(Manifest(unsigned_.dump()), kSite, Trusting(ours)));
  // Without a key the rules alone decide, whatever `sig` holds.
  EXPECT_TRUE(ManifestValid(Manifest(unsigned_.dump()), kSite, {}));
  // A key that was given but is no key accepts nothing, not everything.
  Json j = Signed(ours, GoodManifest());
  // configured is true but key is empty, as ConfiguredUpdateKey returns for an unreadable
  // variable.
  EXPECT_FALSE(ManifestValid(Manifest(j.dump()), kSite, UpdateKeySetting{true, std::nullopt}));
  // A signature in hex is read as well.
  auto raw = Base64Decode(j["sig"].get<std::string>());
  ASSERT_TRUE(raw);
  j["sig"] = ToHex(std::span<const uint8_t>(*raw));
  EXPECT_TRUE(ManifestValid(Manifest(j.dump()), kSite, Trusting(ours)));
}

TEST(UpdateSignature, KeyInHexOrBase64) {
  SigningKey ours;
  UpdatePublicKey key = ours.PublicKey();
  std::string hex = ToHex(std::span<const uint8_t>(key));
  std::string b64 = Base64Encode(std::span<const uint8_t>(key));
  EXPECT_EQ(ParseUpdatePublicKey(hex), key);
  // Surrounding whitespace is trimmed before decoding.
  EXPECT_EQ(ParseUpdatePublicKey(" " + b64 + "\n"), key);
  // Dropping or adding two hex digits makes the key one byte short or long.
  EXPECT_FALSE(ParseUpdatePublicKey(hex.substr(2)));
  EXPECT_FALSE(ParseUpdatePublicKey(hex + "00"));
  EXPECT_FALSE(ParseUpdatePublicKey("zz" + hex.substr(2)));
  EXPECT_FALSE(ParseUpdatePublicKey(""));

  setenv("MORVANTA_UPDATE_KEY", b64.c_str(), 1);
  UpdateKeySetting fromEnv = ConfiguredUpdateKey();
  EXPECT_TRUE(fromEnv.configured);
  EXPECT_EQ(fromEnv.key, key);
  // A variable that is set but unreadable still counts as configured with no key, which accepts no
  // manifest.
  setenv("MORVANTA_UPDATE_KEY", "garbage", 1);
  fromEnv = ConfiguredUpdateKey();
  EXPECT_TRUE(fromEnv.configured);
  EXPECT_FALSE(fromEnv.key);
  // Unset so the variable does not reach later tests in the same process.
  unsetenv("MORVANTA_UPDATE_KEY");
}

}  // namespace
}  // namespace morvanta
