// Length-limited code construction of the compressor.
#include <gtest/gtest.h>

#include <random>

#include "xpress/huffman.h"

namespace morvanta::xpress {
namespace {

// Kraft sum scaled by 2^15: exactly 2^15 for a complete code.
uint64_t Kraft(const std::vector<uint8_t>& lengths) {
  // Unused symbols have length 0 and add nothing; for lengths {3,3,2,1} the sum is
  // 4096+4096+8192+16384 = 32768, which is 2^15.
  uint64_t k = 0;
  for (uint8_t l : lengths)
    if (l) k += uint64_t{1} << (15 - l);
  return k;
}

TEST(XpressHuffman, CodesAreCompleteAndWithinLimit) {
  struct Case {
    const char* name;
    std::vector<uint32_t> freq;
  };
  std::vector<Case> cases;
  cases.push_back({"two symbols", {5, 0, 0, 9}});
  // One length-1 code only reaches 2^14 of the Kraft sum, so the sum check passes only if some
  // other symbol also gets a length.
  cases.push_back({"one symbol gets a partner", {0, 0, 7}});
  // 512 equal weights should each get 9 bits, since 512 × 2^6 = 2^15.
  cases.push_back({"uniform 512", std::vector<uint32_t>(512, 3)});
  {
    // Fibonacci weights make an unlimited Huffman code about 40 levels deep.
    std::vector<uint32_t> fib(512, 0);
    uint32_t a = 1, b = 1;
    for (int i = 0; i < 40; ++i) {
      fib[i * 7] = a;
      const uint32_t c = a + b;
      a = b;
      b = c;
    }
    cases.push_back({"fibonacci", fib});
  }
  {
    std::mt19937 rng(1);
    std::vector<uint32_t> skew(512);
    // About a quarter of the entries are zero; the rest are powers of two up to 2^23, so weights
    // span 24 doublings.
    for (auto& f : skew) f = (rng() % 4 == 0) ? 0 : (1u << (rng() % 24));
    cases.push_back({"random skew", skew});
  }
  for (const auto& c : cases) {
    std::vector<uint8_t> lengths(c.freq.size());
    BuildCodeLengths(c.freq, 15, lengths);
    // Each case must give a complete code in which every symbol with a nonzero weight has a length
    // from 1 to 15.
    EXPECT_EQ(Kraft(lengths), uint64_t{1} << 15) << c.name;
    for (size_t s = 0; s < c.freq.size(); ++s) {
      EXPECT_LE(lengths[s], 15) << c.name;
      if (c.freq[s] != 0) {
        EXPECT_GT(lengths[s], 0) << c.name << " symbol " << s;
      }
    }
  }
}

TEST(XpressHuffman, OptimalLengthsForKnownWeights) {
  std::vector<uint8_t> lengths(4);
  BuildCodeLengths(std::vector<uint32_t>{1, 1, 2, 4}, 15, lengths);
  // Merging 1+1 into 2, then 2+2 into 4, then 4+4 gives depths 3, 3, 2 and 1.
  EXPECT_EQ(lengths, (std::vector<uint8_t>{3, 3, 2, 1}));
  // With the limit lowered to 2 the same weights get a flat code.
  BuildCodeLengths(std::vector<uint32_t>{1, 1, 2, 4}, 2, lengths);
  // Four symbols under a limit of 2 have only one complete code: every symbol gets 2 bits.
  EXPECT_EQ(lengths, (std::vector<uint8_t>{2, 2, 2, 2}));
}

TEST(XpressHuffman, CanonicalCodesArePrefixFreeInSymbolOrder) {
  const std::vector<uint8_t> lengths = {3, 3, 2, 1};
  std::vector<uint16_t> codes(4);
  BuildCanonicalCodes(lengths, codes);
  // Codes are handed out shortest length first, then by symbol: symbol 3 gets 0, symbol 2 gets 10,
  // and symbols 0 and 1 get 110 and 111.
  EXPECT_EQ(codes, (std::vector<uint16_t>{0b110, 0b111, 0b10, 0b0}));
}

}  // namespace
}  // namespace morvanta::xpress
