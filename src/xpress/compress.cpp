#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "xpress/format.h"
#include "xpress/huffman.h"
#include "xpress/xpress.h"

namespace morvanta::xpress {
namespace {

using namespace format;

// Match finder tuning: how many chain links to follow, a length that ends the
// search at once, and below which length the next position is tried too
// (lazy matching).
constexpr int kMaxChain = 64;
constexpr uint32_t kNiceLength = 128;
constexpr uint32_t kLazyBelow = 16;
// With a match this long in hand, the look-ahead follows a quarter of the chain.
constexpr uint32_t kGoodLength = 8;
// Inside a match longer than this only its start and end are indexed.
constexpr uint32_t kIndexWholeMatchUpTo = 64;

constexpr int kHashBits = 16;
constexpr uint32_t kWindowMask = 0xFFFF;
// Positions are kept relative to a base that moves on every kRebase bytes, so
// that 32-bit entries serve inputs of any size.
constexpr size_t kRebase = size_t{1} << 30;
constexpr uint32_t kNoPosition = 0x80000000u;

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Chains link positions that share four bytes: three-byte matches save next
// to nothing in this format, and the shorter chains find the longer matches
// (a row above in a picture) sooner.
inline uint32_t Hash4(const uint8_t* p) { return (Load32(p) * 2654435761u) >> (32 - kHashBits); }

// Length of the common prefix of a and b, at most `limit`.
inline uint32_t CommonLength(const uint8_t* a, const uint8_t* b, uint32_t limit) {
  uint32_t n = 0;
  while (n + 8 <= limit) {
    const uint64_t diff = Load64(a + n) ^ Load64(b + n);
    if (diff != 0) return n + static_cast<uint32_t>(std::countr_zero(diff) >> 3);
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

// One LZ77 item: a literal (length 0, value in `offset`) or a match.
struct Item {
  uint32_t length;
  uint32_t offset;
};

class MatchFinder {
 public:
  explicit MatchFinder(std::span<const uint8_t> data)
      : data_(data.data()), head_(size_t{1} << kHashBits, kNoPosition), prev_(kWindowMask + 1, kNoPosition) {}

  // Adds position `pos` to its hash chain. Needs 4 readable bytes.
  void Insert(size_t pos) {
    const uint32_t h = Hash4(data_ + pos);
    const uint32_t rel = static_cast<uint32_t>(pos - base_);
    prev_[rel & kWindowMask] = head_[h];
    head_[h] = rel;
  }

  // Best match at `pos` no longer than `limit` (limit >= 3 and
  // pos + 4 <= size); inserts `pos`. Returns its length (0 when none, else
  // at least 3) and offset.
  uint32_t FindAndInsert(size_t pos, uint32_t limit, int maxChain, uint32_t& bestOffset) {
    if (pos - base_ >= kRebase + kRebase / 2) Rebase();
    const uint8_t* cur = data_ + pos;
    const uint32_t h = Hash4(cur);
    const uint32_t rel = static_cast<uint32_t>(pos - base_);
    uint32_t cand = head_[h];
    prev_[rel & kWindowMask] = cand;
    head_[h] = rel;

    uint32_t bestLength = 0;
    const uint32_t niceLength = std::min(kNiceLength, limit);
    for (int chain = maxChain; chain > 0; --chain) {
      const uint32_t distance = rel - cand;
      if (distance - 1 >= kMaxOffset) break;  // also stops at "no position"
      const uint8_t* match = cur - distance;
      // Only a candidate that beats the best so far at its last byte can win.
      if (match[bestLength] == cur[bestLength] && Load32(match) == Load32(cur)) {
        const uint32_t length = CommonLength(match, cur, limit);
        if (length > bestLength) {
          bestLength = length;
          bestOffset = distance;
          if (length >= niceLength) break;
        }
      }
      cand = prev_[cand & kWindowMask];
    }
    return bestLength;
  }

 private:
  void Rebase() {
    // Entries older than the window are dropped; the rest move down.
    const size_t newBase = base_ + kRebase;
    for (uint32_t& v : head_) v = (v != kNoPosition && v >= kRebase) ? static_cast<uint32_t>(v - kRebase) : kNoPosition;
    for (uint32_t& v : prev_) v = (v != kNoPosition && v >= kRebase) ? static_cast<uint32_t>(v - kRebase) : kNoPosition;
    base_ = newBase;
  }

  const uint8_t* data_;
  size_t base_ = 0;
  std::vector<uint32_t> head_;
  std::vector<uint32_t> prev_;
};

// Writes the bit stream of one block. The decoder reads 16-bit words ahead of
// what it has consumed and takes length escape bytes from the position after
// those words, so two word slots are kept reserved ahead of the byte stream.
class BlockWriter {
 public:
  explicit BlockWriter(uint8_t* start) : nextBits_(start), nextBits2_(start + 2), nextByte_(start + 4) {}

  void Bits(uint32_t value, int count) {
    buffer_ = buffer_ << count | value;
    pending_ += count;
    while (pending_ > 16) {
      pending_ -= 16;
      Store16(nextBits_, static_cast<uint32_t>(buffer_ >> pending_));
      nextBits_ = nextBits2_;
      nextBits2_ = nextByte_;
      nextByte_ += 2;
    }
  }
  void Byte(uint8_t b) { *nextByte_++ = b; }
  // Flushes the last bits and returns the end of the block.
  uint8_t* Finish() {
    Store16(nextBits_, static_cast<uint32_t>(buffer_ << (16 - pending_)));
    Store16(nextBits2_, 0);
    return nextByte_;
  }

 private:
  uint64_t buffer_ = 0;
  int pending_ = 0;
  uint8_t* nextBits_;
  uint8_t* nextBits2_;
  uint8_t* nextByte_;
};

inline uint32_t MatchSymbol(uint32_t length, uint32_t offset, int& offsetBits) {
  offsetBits = std::bit_width(offset) - 1;
  return 256u + (static_cast<uint32_t>(offsetBits) << 4) + std::min<uint32_t>(length - kMinMatch, 15);
}

// Parses [start, end) of the input into items; matches never cross `end`, so
// every block starts exactly at a multiple of the block size.
void ParseBlock(MatchFinder& finder, std::span<const uint8_t> data, size_t start, size_t end,
                std::vector<Item>& items) {
  const uint8_t* in = data.data();
  // Positions from which 4 bytes can be read may be searched.
  const size_t searchEnd = data.size() >= 4 ? std::min(end, data.size() - 3) : 0;
  size_t pos = start;
  uint32_t pendingLength = 0;  // lazy matching: match found at pos, not yet taken
  uint32_t pendingOffset = 0;
  while (pos < end) {
    if (pos >= searchEnd || end - pos < kMinMatch) {
      items.push_back({0, in[pos]});
      ++pos;
      continue;
    }
    uint32_t offset = 0;
    uint32_t length = pendingLength;
    if (length == 0) {
      const uint32_t limit = static_cast<uint32_t>(std::min<size_t>(end - pos, kMaxMatch));
      length = finder.FindAndInsert(pos, limit, kMaxChain, offset);
    } else {
      offset = pendingOffset;
    }
    pendingLength = 0;
    if (length == 0) {
      items.push_back({0, in[pos]});
      ++pos;
      continue;
    }
    if (length < kLazyBelow && pos + 1 < searchEnd && end - pos - 1 >= kMinMatch) {
      uint32_t nextOffset = 0;
      const uint32_t limit = static_cast<uint32_t>(std::min<size_t>(end - pos - 1, kMaxMatch));
      const int chain = length >= kGoodLength ? kMaxChain / 4 : kMaxChain;
      const uint32_t nextLength = finder.FindAndInsert(pos + 1, limit, chain, nextOffset);
      if (nextLength > length) {
        items.push_back({0, in[pos]});
        ++pos;
        pendingLength = nextLength;
        pendingOffset = nextOffset;
        continue;
      }
      // pos + 1 is indexed already; go on after it.
      items.push_back({length, offset});
      const size_t matchEnd = pos + length;
      for (size_t p = pos + 2; p < matchEnd && p < searchEnd; ++p) finder.Insert(p);
      pos = matchEnd;
      continue;
    }
    items.push_back({length, offset});
    const size_t matchEnd = pos + length;
    if (length <= kIndexWholeMatchUpTo) {
      for (size_t p = pos + 1; p < matchEnd && p < searchEnd; ++p) finder.Insert(p);
    } else {
      for (size_t p = std::max(pos + 1, matchEnd - 16); p < matchEnd && p < searchEnd; ++p) finder.Insert(p);
    }
    pos = matchEnd;
  }
}

// Appends one block: the table of code lengths, then the items, then (for
// the last block) the end-of-data symbol.
void WriteBlock(const std::vector<Item>& items, bool last, std::vector<uint8_t>& out) {
  uint32_t freq[kSymbols] = {};
  for (const Item& it : items) {
    if (it.length == 0) {
      ++freq[it.offset];
    } else {
      int offsetBits;
      ++freq[MatchSymbol(it.length, it.offset, offsetBits)];
    }
  }
  if (last) ++freq[kEndOfData];
  uint8_t lengths[kSymbols];
  uint16_t codes[kSymbols];
  BuildCodeLengths(freq, kMaxCodeLength, lengths);
  BuildCanonicalCodes(lengths, codes);

  // Exact size of the block, so the writer never needs a bounds check.
  uint64_t bitCount = 0;
  size_t escapeBytes = 0;
  for (int s = 0; s < kSymbols; ++s) bitCount += static_cast<uint64_t>(freq[s]) * lengths[s];
  for (const Item& it : items) {
    if (it.length == 0) continue;
    bitCount += static_cast<uint64_t>(std::bit_width(it.offset) - 1);
    const uint32_t rest = it.length - kMinMatch;
    if (rest >= 15) escapeBytes += rest - 15 < 255 ? 1 : 3;
  }
  const size_t words = 2 + (bitCount > 16 ? static_cast<size_t>((bitCount - 16 + 15) / 16) : 0);
  const size_t blockBytes = kTableBytes + 2 * words + escapeBytes;
  const size_t at = out.size();
  out.resize(at + blockBytes);
  uint8_t* p = out.data() + at;
  for (size_t i = 0; i < kTableBytes; ++i) p[i] = static_cast<uint8_t>(lengths[2 * i] | lengths[2 * i + 1] << 4);

  BlockWriter w(p + kTableBytes);
  for (const Item& it : items) {
    if (it.length == 0) {
      w.Bits(codes[it.offset], lengths[it.offset]);
      continue;
    }
    int offsetBits;
    const uint32_t symbol = MatchSymbol(it.length, it.offset, offsetBits);
    const uint32_t low = it.offset & ((1u << offsetBits) - 1);
    const uint32_t rest = it.length - kMinMatch;
    if (rest < 15) {
      w.Bits(static_cast<uint32_t>(codes[symbol]) << offsetBits | low, lengths[symbol] + offsetBits);
      continue;
    }
    w.Bits(codes[symbol], lengths[symbol]);
    if (rest - 15 < 255) {
      w.Byte(static_cast<uint8_t>(rest - 15));
    } else {
      w.Byte(255);
      w.Byte(static_cast<uint8_t>(rest));
      w.Byte(static_cast<uint8_t>(rest >> 8));
    }
    w.Bits(low, offsetBits);
  }
  if (last) w.Bits(codes[kEndOfData], lengths[kEndOfData]);
  [[maybe_unused]] uint8_t* end = w.Finish();
  assert(end == out.data() + out.size());
}

}  // namespace

std::vector<uint8_t> Compress(std::span<const uint8_t> input) {
  std::vector<uint8_t> out;
  out.reserve(input.size() / 2 + kTableBytes + 64);
  MatchFinder finder(input);
  std::vector<Item> items;
  items.reserve(kBlockSize);
  size_t start = 0;
  do {
    const size_t end = std::min(start + kBlockSize, input.size());
    items.clear();
    ParseBlock(finder, input, start, end, items);
    WriteBlock(items, end == input.size(), out);
    start = end;
  } while (start < input.size());
  return out;
}

}  // namespace morvanta::xpress
