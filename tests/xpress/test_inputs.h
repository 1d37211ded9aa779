#pragma once
// Inputs shared by the codec tests: the Windows-made vectors on disk and a
// few generated shapes that stress particular paths of the format.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace morvanta::xpress::test {

inline std::filesystem::path VectorDir() { return std::filesystem::path(MORVANTA_TESTDATA_DIR) / "lz77-huffman"; }

inline std::vector<uint8_t> ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed, int alphabet = 256) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng() % static_cast<uint32_t>(alphabet));
  return v;
}

// Words drawn from a small vocabulary: many short and medium matches at all
// distances, like text.
inline std::vector<uint8_t> WordSoup(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"the ", "still ", "screen ", "viewer ", "host ", "pixel ", "row ",
                                       "delta ", "match ", "literal ", "block\n", "Huffman ", "of ", "a "};
  std::mt19937 rng(seed);
  std::vector<uint8_t> v;
  while (v.size() < n) {
    const std::string w = kWords[rng() % std::size(kWords)];
    v.insert(v.end(), w.begin(), w.end());
  }
  v.resize(n);
  return v;
}

inline std::vector<uint8_t> Repeat(const std::string& unit, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(unit[i % unit.size()]);
  return v;
}

struct NamedInput {
  std::string name;
  std::vector<uint8_t> data;
};

inline std::vector<NamedInput> GeneratedInputs() {
  std::vector<NamedInput> in;
  in.push_back({"empty", {}});
  in.push_back({"one byte", {0x42}});
  in.push_back({"two bytes", {1, 2}});
  in.push_back({"three equal bytes", {7, 7, 7}});
  in.push_back({"four equal bytes", {7, 7, 7, 7}});
  for (size_t n : {size_t{65535}, size_t{65536}, size_t{65537}, size_t{131072 + 5}})
    in.push_back({"zeros " + std::to_string(n), std::vector<uint8_t>(n, 0)});
  // Runs longer than the longest match, and periods that exercise every
  // short-distance copy path.
  in.push_back({"zeros 300000", std::vector<uint8_t>(300000, 0)});
  for (int period = 2; period <= 9; ++period)
    in.push_back({"period " + std::to_string(period), Repeat(std::string("abcdefghi").substr(0, period), 70000)});
  in.push_back({"random 200000", RandomBytes(200000, 1)});
  in.push_back({"random 4-letter 150000", RandomBytes(150000, 2, 4)});
  in.push_back({"word soup 250000", WordSoup(250000, 3)});
  {
    // The same random block twice, 65535 bytes apart: the longest offset.
    auto a = RandomBytes(65535, 4);
    auto b = a;
    b.insert(b.end(), a.begin(), a.end());
    in.push_back({"repeat at offset 65535", b});
  }
  {
    // A 1000-byte pattern straddling the first block boundary, repeated in
    // the second block: matches reach back across the boundary.
    auto v = RandomBytes(140000, 5);
    std::copy(v.begin() + 65000, v.begin() + 66000, v.begin() + 100000);
    in.push_back({"match across block boundary", v});
  }
  return in;
}

}  // namespace morvanta::xpress::test
