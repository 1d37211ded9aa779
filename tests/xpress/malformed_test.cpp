// Hand-made streams that are wrong in one respect each, truncated and
// corrupted streams: the decoder must refuse them without touching memory
// outside its buffers (the sanitizer build checks the latter).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "test_inputs.h"
#include "xpress/xpress.h"

namespace morvanta::xpress {
namespace {

// All 512 symbols with 9-bit codes: the code of a symbol is its number.
std::vector<uint8_t> FlatTable() { return std::vector<uint8_t>(256, 0x99); }

constexpr uint32_t Match(uint32_t lengthNibble, uint32_t offsetBits) { return 256 + (offsetBits << 4) + lengthNibble; }

// Builds one block's bit stream the way the decoder reads it: words are
// fetched two ahead, and escape bytes follow the words fetched so far.
class Stream {
 public:
  explicit Stream(std::vector<uint8_t> table) : out_(std::move(table)) {
    start_ = out_.size();
    out_.resize(start_ + 4, 0);
    slot_ = start_;
    slot2_ = start_ + 2;
  }
  Stream& Bits(uint32_t v, int n) {
    buf_ = buf_ << n | v;
    pending_ += n;
    while (pending_ > 16) {
      pending_ -= 16;
      Put(slot_, static_cast<uint32_t>(buf_ >> pending_));
      slot_ = slot2_;
      slot2_ = out_.size();
      out_.resize(out_.size() + 2, 0);
    }
    return *this;
  }
  Stream& Symbol(uint32_t s) { return Bits(s, 9); }
  Stream& Byte(uint8_t b) {
    out_.push_back(b);
    return *this;
  }
  std::vector<uint8_t> Finish() {
    Put(slot_, static_cast<uint32_t>(buf_ << (16 - pending_)));
    return out_;
  }

 private:
  void Put(size_t at, uint32_t w) {
    out_[at] = static_cast<uint8_t>(w);
    out_[at + 1] = static_cast<uint8_t>(w >> 8);
  }
  std::vector<uint8_t> out_;
  size_t start_ = 0, slot_ = 0, slot2_ = 0;
  uint64_t buf_ = 0;
  int pending_ = 0;
};

std::vector<uint8_t> Concat(std::vector<uint8_t> a, std::initializer_list<uint8_t> b) {
  a.insert(a.end(), b);
  return a;
}

TEST(XpressMalformed, HandMadeStreams) {
  std::vector<uint8_t> oneCode(256, 0);
  oneCode['a' / 2] = 0x10;  // only 'a', with the one-bit code 0
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    size_t size;
    bool ok;
    std::string expect;
  };
  const Case cases[] = {
      {"nothing at all", {}, 1, false, ""},
      {"table without stream", FlatTable(), 1, false, ""},
      {"table and half the first words", Concat(FlatTable(), {0, 0}), 1, false, ""},
      {"all code lengths zero", std::vector<uint8_t>(260, 0), 1, false, ""},
      {"over-subscribed code", Concat(std::vector<uint8_t>(256, 0x11), {0, 0, 0, 0}), 1, false, ""},
      {"incomplete code, used part", Concat(oneCode, {0, 0, 0, 0}), 3, true, "aaa"},
      {"incomplete code, unused part reached", Concat(oneCode, {0x00, 0x80, 0, 0}), 1, false, ""},
      {"match before the first byte", Stream(FlatTable()).Symbol(Match(0, 0)).Finish(), 3, false, ""},
      {"offset beyond what was written", Stream(FlatTable()).Symbol('a').Symbol(Match(0, 1)).Bits(0, 1).Finish(), 4,
       false, ""},
      {"match of 3 at offset 1", Stream(FlatTable()).Symbol('a').Symbol(Match(0, 0)).Finish(), 4, true, "aaaa"},
      {"match running past the end", Stream(FlatTable()).Symbol('a').Symbol(Match(0, 0)).Finish(), 3, false, ""},
      {"one-byte length escape",
       Stream(FlatTable()).Symbol('a').Symbol(Match(15, 0)).Byte(2).Finish(), 1 + 20, true, std::string(21, 'a')},
      {"two-byte length escape",
       Stream(FlatTable()).Symbol('a').Symbol(Match(15, 0)).Byte(255).Byte(47).Byte(1).Finish(), 1 + 303 + 3, true,
       std::string(307, 'a')},
      {"four-byte length escape (runs past a block end)",
       Stream(FlatTable()).Symbol('a').Symbol(Match(15, 0)).Byte(255).Byte(0).Byte(0)
           .Byte(0x00).Byte(0x00).Byte(0x01).Byte(0x00).Finish(),
       1 + 65536 + 3, true, std::string(65540, 'a')},
      {"two-byte escape below 15",
       Stream(FlatTable()).Symbol('a').Symbol(Match(15, 0)).Byte(255).Byte(14).Byte(0).Finish(), 1 + 17, false, ""},
      {"escape byte missing", Stream(FlatTable()).Symbol('a').Symbol(Match(15, 0)).Finish(), 30, false, ""},
      {"stream shorter than the size", Stream(FlatTable()).Symbol('a').Finish(), 100, false, ""},
      {"bytes after the stream are ignored", Concat(Stream(FlatTable()).Symbol('b').Finish(), {1, 2, 3}), 1, true,
       "b"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    const bool ok = Decompress(c.data, c.size, out);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (ok && c.ok) {
      EXPECT_EQ(std::string(out.begin(), out.end()), c.expect) << c.name;
    }
  }
}

TEST(XpressMalformed, ZeroSizeNeedsNothing) {
  std::vector<uint8_t> out(5, 1);
  EXPECT_TRUE(Decompress({}, 0, out));
  EXPECT_TRUE(out.empty());
}

TEST(XpressMalformed, ImpossibleSizeRefusedBeforeAllocating) {
  const auto packed = Compress(std::vector<uint8_t>(1000, 0));
  std::vector<uint8_t> out;
  EXPECT_FALSE(Decompress(packed, size_t{1} << 40, out));
  EXPECT_LT(out.capacity(), size_t{1} << 20);
  EXPECT_EQ(MaxDecompressedSize(255), 0u);
  EXPECT_GE(MaxDecompressedSize(packed.size()), 1000u);
}

TEST(XpressMalformed, TruncatedStreamsFailOrDecodeTheSame) {
  // Decoding stops when the output is complete, so the padding at the very
  // end may go unread; any shorter input must fail rather than invent data.
  for (const auto& in : {test::WordSoup(3000, 21), test::RandomBytes(70000, 22, 16)}) {
    const auto packed = Compress(in);
    const size_t step = packed.size() > 4000 ? 97 : 1;
    for (size_t n = 0; n < packed.size(); n += step) {
      std::vector<uint8_t> out;
      if (Decompress(std::span(packed).first(n), in.size(), out)) {
        EXPECT_TRUE(out == in) << "prefix " << n;
        EXPECT_GE(n + 4, packed.size()) << "prefix " << n;
      }
    }
  }
}

TEST(XpressMalformed, CorruptedStreamsNeverMisbehave) {
  // There is no checksum, so damage may go unseen; what must hold is that
  // every answer is a full output of the asked size, depends on nothing but
  // the input, and that most damage is refused.
  const auto in = test::WordSoup(20000, 31);
  const auto packed = Compress(in);
  {
    std::vector<uint8_t> out;
    ASSERT_TRUE(Decompress(packed, in.size(), out));
    ASSERT_TRUE(out == in) << "the undamaged stream";
  }
  std::mt19937 rng(32);
  constexpr int kRounds = 3000;
  int refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto bad = packed;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    // One byte short, the true size and one byte over.
    std::vector<uint8_t> outs[3];
    bool ok[3];
    for (int k = 0; k < 3; ++k) {
      const size_t size = in.size() - 1 + k;
      ok[k] = Decompress(bad, size, outs[k]);
      if (ok[k]) {
        EXPECT_EQ(outs[k].size(), size) << "round " << round;
      }
    }
    refused += ok[1] ? 0 : 1;
    // Decoding stops once the output is full, so of two sizes that both
    // decode, the shorter output begins the longer one.
    for (int a = 0; a < 3; ++a) {
      for (int b = a + 1; b < 3; ++b) {
        if (ok[a] && ok[b] && outs[a].size() <= outs[b].size()) {
          EXPECT_TRUE(std::equal(outs[a].begin(), outs[a].end(), outs[b].begin()))
              << "round " << round << ": sizes " << outs[a].size() << " and " << outs[b].size() << " disagree";
        }
      }
    }
    // Whatever the output buffer held before plays no part.
    std::vector<uint8_t> zeros(in.size(), 0x00), ones(in.size(), 0xFF);
    const bool okZeros = Decompress(bad, std::span<uint8_t>(zeros));
    const bool okOnes = Decompress(bad, std::span<uint8_t>(ones));
    EXPECT_EQ(okZeros, ok[1]) << "round " << round;
    EXPECT_EQ(okOnes, ok[1]) << "round " << round;
    if (ok[1] && okZeros && okOnes) {
      EXPECT_TRUE(zeros == outs[1] && ones == outs[1]) << "round " << round << ": the output depends on old contents";
    }
  }
  // Most flips hit the code table or the bit stream in a way the decoder
  // must notice (an over-subscribed table, an unused code, a match before
  // the start or past the end).
  EXPECT_GT(refused, kRounds * 3 / 5) << refused << " of " << kRounds << " refused";
  RecordProperty("refused", refused);
}

}  // namespace
}  // namespace morvanta::xpress
