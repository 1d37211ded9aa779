/*
 * Table-driven checks of the core helpers: peer id rules and display, hex, JSON reads with typed
 * defaults, UTF-8/UTF-16 conversion and truncation, little-endian access, and base64. The tests
 * share no state.
 */
#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/bytes.h"
#include "core/hex.h"
#include "core/json.h"
#include "core/peer_id.h"
#include "core/utf.h"

using namespace morvanta;

// Only nine ASCII digits are valid, while the display form splits any nine-byte string into
// threes, valid or not, and leaves other lengths as they are.
TEST(PeerId, ValidityAndGrouping) {
  struct Case {
    const char* id;
    bool valid;
    const char* shown;
  } cases[] = {
      {"123456789", true, "123 456 789"}, {"000000000", true, "000 000 000"}, {"12345678", false, "12345678"},
      {"1234567890", false, "1234567890"}, {"12345678a", false, "123 456 78a"}, {"", false, ""},
      {"١٢٣", false, "١٢٣"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidPeerId(c.id), c.valid) << c.id;
    EXPECT_EQ(FormatPeerId(c.id), c.shown) << c.id;
  }
}

TEST(Hex, RoundTripAndRejects) {
  std::vector<uint8_t> b = {0x00, 0x7f, 0x80, 0xff, 0x1a};
  EXPECT_EQ(ToHex(b), "007f80ff1a");
  // FromHex accepts either case, while ToHex writes lowercase and IsLowerHex also requires the
  // exact length.
  EXPECT_EQ(*FromHex("007F80ff1A"), b);
  EXPECT_FALSE(FromHex("abc"));
  EXPECT_FALSE(FromHex("zz"));
  EXPECT_TRUE(IsLowerHex("00ff", 4));
  EXPECT_FALSE(IsLowerHex("00FF", 4));
  EXPECT_FALSE(IsLowerHex("00ff", 6));
}

TEST(Json, ParseWithoutExceptionsAndDefaults) {
  EXPECT_FALSE(ParseJson("{not json"));
  EXPECT_FALSE(ParseJsonObject("[1,2]"));
  auto j = ParseJsonObject(R"({"s":"x","b":true,"i":-5,"big":9223372036854775808,"f":1.5,"o":{"k":1},"n":null})");
  ASSERT_TRUE(j);
  EXPECT_EQ(GetString(*j, "s", "d"), "x");
  EXPECT_EQ(GetString(*j, "b", "d"), "d");  // wrong type reads as the default
  EXPECT_TRUE(GetBool(*j, "b", false));
  EXPECT_FALSE(GetBool(*j, "s", false));
  EXPECT_EQ(GetInt64(*j, "i", 0), -5);
  // 9223372036854775808 is 2^63, one past the int64 maximum, so the default comes back; 1.5 gives
  // the default as well.
  EXPECT_EQ(GetInt64(*j, "big", 7), 7);
  EXPECT_EQ(GetInt64(*j, "f", 7), 7);
  EXPECT_EQ(GetInt32(*j, "i", 0), -5);
  EXPECT_EQ(GetObject(*j, "o")["k"], 1);
  EXPECT_TRUE(GetObject(*j, "s").empty());
  EXPECT_EQ(GetString(Json::array(), "s", "d"), "d");
  Json w = {{"b", 1}, {"a", "x"}, {"C", true}};
  // Keys come out in byte order, so uppercase "C" (0x43) sorts before "a".
  EXPECT_EQ(DumpCompact(w), R"({"C":true,"a":"x","b":1})");
}

TEST(Utf, ConversionAndTruncation) {
  std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  auto w = Utf8ToUtf16(s);
  // The string is 1 + 2 + 3 + 4 = 10 bytes, and the emoji takes two UTF-16 units, so 5 units in
  // all.
  EXPECT_EQ(w.size(), 5u);
  EXPECT_EQ(Utf16ToUtf8(w), s);
  EXPECT_EQ(Utf8ToUtf16("\xFF"), u"\uFFFD");
  EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), u"\uFFFD");  // overlong form refused
  struct Case {
    size_t max;
    size_t len;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {9, 6}, {10, 10}, {100, 10}};
  // Truncation ends on a character boundary: a limit of 5 keeps 3 bytes, because € ends at byte 6,
  // and a limit of 9 keeps 6, because the emoji ends at byte 10.
  for (auto c : cases) EXPECT_EQ(TruncateUtf8(s, c.max).size(), c.len) << c.max;
}

TEST(Bytes, LittleEndian) {
  uint8_t b[8];
  WriteLE32(b, 0x11223344);
  // The least significant byte is written first.
  EXPECT_EQ(b[0], 0x44);
  EXPECT_EQ(ReadLE32(b), 0x11223344u);
  WriteLE64(b, 0x0102030405060708ull);
  EXPECT_EQ(ReadLE64(b), 0x0102030405060708ull);
  WriteLE16(b, 0xBEEF);
  EXPECT_EQ(ReadLE16(b), 0xBEEF);
}

TEST(Base64, Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}};
  for (auto c : cases) {
    std::string p = c.plain;
    std::vector<uint8_t> bytes(p.begin(), p.end());
    EXPECT_EQ(Base64Encode(bytes), c.encoded);
    EXPECT_EQ(*Base64Decode(c.encoded), bytes);
  }
  // Refused: a length that is not a multiple of four, three padding signs, a character outside the
  // alphabet, padding in the middle, and leading padding.
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "=Zg="}) EXPECT_FALSE(Base64Decode(bad)) << bad;
}
