/*
 * Checks the TURN credential helpers: HMAC-SHA1 output in base64, a username of the form
 * "expiry:id" signed with the shared secret, and the ICE server list built from STUN and TURN
 * URLs.
 */
#include <gtest/gtest.h>

#include "server/ice_servers.h"

using namespace morvanta;
using namespace morvanta::server;

TEST(IceConfig, HmacSha1MatchesKnownVectors) {
  // RFC 2202 test cases 2 and 3 (key "Jefe"; key of twenty 0xaa bytes).
  EXPECT_EQ(HmacSha1Base64("Jefe", "what do ya want for nothing?"), "7/zfauXrL6LSdBbV8YTfnCWafHk=");
  EXPECT_EQ(HmacSha1Base64(std::string(20, '\xaa'), std::string(50, '\xdd')), "El1zQrmsEc2Ro5r0iqF7T2PxddM=");
}

TEST(IceConfig, TurnCredentialIsExpiryColonIdSignedWithTheSecret) {
  // The expiry is start plus TTL: 1700000000 + 86400 = 1700086400. Signing the same username with
  // another secret must give a different credential.
  TurnCredential c = MakeTurnCredential("s3cret", "123456789", 1700000000, 86400);
  EXPECT_EQ(c.username, "1700086400:123456789");
  EXPECT_EQ(c.credential, HmacSha1Base64("s3cret", "1700086400:123456789"));
  EXPECT_NE(c.credential, MakeTurnCredential("other", "123456789", 1700000000, 86400).credential);
}

TEST(IceConfig, ServerListShape) {
  // Arguments are STUN URLs, TURN URLs, secret, TTL, ID and current time. With no URLs the list is
  // empty, and STUN alone gives one entry without credentials.
  EXPECT_EQ(BuildIceServers({}, {}, "", 60, "123456789", 0), Json::array());
  Json stunOnly = BuildIceServers({"stun:a", "stun:b:19302"}, {}, "", 60, "123456789", 0);
  EXPECT_EQ(DumpCompact(stunOnly), R"([{"urls":["stun:a","stun:b:19302"]}])");
  Json both = BuildIceServers({"stun:a"}, {"turn:t:3478", "turn:t:3478?transport=tcp"}, "k", 100, "123456789", 5);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1]["urls"].size(), 2u);
  // The username expiry is now (5) plus the TTL (100), giving 105.
  EXPECT_EQ(both[1]["username"], "105:123456789");
  EXPECT_EQ(both[1]["credential"], HmacSha1Base64("k", "105:123456789"));
}
