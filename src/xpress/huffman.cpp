#include "xpress/huffman.h"

#include <algorithm>
#include <vector>

namespace morvanta::xpress {
namespace {

// In-place minimum-redundancy code lengths (Moffat and Katajainen) for
// weights sorted in ascending order; on return a[i] is the depth of leaf i.
void MinimumRedundancy(std::vector<uint32_t>& a) {
  const int n = static_cast<int>(a.size());
  if (n == 1) {
    a[0] = 1;
    return;
  }
  a[0] += a[1];
  int root = 0;
  int leaf = 2;
  for (int next = 1; next < n - 1; ++next) {
    if (leaf >= n || a[root] < a[leaf]) {
      a[next] = a[root];
      a[root++] = static_cast<uint32_t>(next);
    } else {
      a[next] = a[leaf++];
    }
    if (leaf >= n || (root < next && a[root] < a[leaf])) {
      a[next] += a[root];
      a[root++] = static_cast<uint32_t>(next);
    } else {
      a[next] += a[leaf++];
    }
  }
  a[n - 2] = 0;
  for (int next = n - 3; next >= 0; --next) a[next] = a[a[next]] + 1;
  int avail = 1;
  int used = 0;
  uint32_t depth = 0;
  int rootIdx = n - 2;
  int next = n - 1;
  while (avail > 0) {
    while (rootIdx >= 0 && a[rootIdx] == depth) {
      ++used;
      --rootIdx;
    }
    while (avail > used) {
      a[next--] = depth;
      --avail;
    }
    avail = 2 * used;
    ++depth;
    used = 0;
  }
}

}  // namespace

void BuildCodeLengths(std::span<const uint32_t> freq, int maxLength, std::span<uint8_t> lengths) {
  std::fill(lengths.begin(), lengths.end(), uint8_t{0});
  std::vector<uint32_t> symbols;
  symbols.reserve(freq.size());
  for (size_t s = 0; s < freq.size(); ++s)
    if (freq[s] != 0) symbols.push_back(static_cast<uint32_t>(s));
  if (symbols.empty()) return;
  if (symbols.size() == 1) {
    // One symbol alone would get an incomplete one-bit code; pair it.
    uint32_t partner = symbols[0] == 0 ? 1 : 0;
    lengths[symbols[0]] = 1;
    lengths[partner] = 1;
    return;
  }
  std::stable_sort(symbols.begin(), symbols.end(), [&](uint32_t x, uint32_t y) { return freq[x] < freq[y]; });
  std::vector<uint32_t> depth(symbols.size());
  for (size_t i = 0; i < symbols.size(); ++i) depth[i] = freq[symbols[i]];
  MinimumRedundancy(depth);

  // Count codes per length, folding everything too long into maxLength, then
  // rebalance until the Kraft sum is exactly 1 again: each step removes one
  // longest code and splits the deepest shorter one.
  std::vector<uint32_t> count(static_cast<size_t>(maxLength) + 1, 0);
  for (uint32_t d : depth) ++count[std::min<uint32_t>(d, static_cast<uint32_t>(maxLength))];
  uint64_t kraft = 0;
  for (int len = 1; len <= maxLength; ++len) kraft += static_cast<uint64_t>(count[len]) << (maxLength - len);
  const uint64_t full = uint64_t{1} << maxLength;
  while (kraft > full) {
    --count[maxLength];
    for (int len = maxLength - 1; len > 0; --len) {
      if (count[len] != 0) {
        --count[len];
        count[len + 1] += 2;
        break;
      }
    }
    --kraft;
  }
  // Most frequent symbols (at the end of the ascending order) take the
  // shortest codes.
  size_t i = symbols.size();
  for (int len = 1; len <= maxLength; ++len)
    for (uint32_t c = 0; c < count[len]; ++c) lengths[symbols[--i]] = static_cast<uint8_t>(len);
}

void BuildCanonicalCodes(std::span<const uint8_t> lengths, std::span<uint16_t> codes) {
  uint32_t count[16] = {};
  for (uint8_t len : lengths) ++count[len];
  count[0] = 0;
  uint32_t next[16] = {};
  uint32_t code = 0;
  for (int len = 1; len < 16; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  for (size_t s = 0; s < lengths.size(); ++s)
    codes[s] = lengths[s] ? static_cast<uint16_t>(next[lengths[s]]++) : 0;
}

}  // namespace morvanta::xpress
