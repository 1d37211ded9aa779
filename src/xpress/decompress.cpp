#include <cstdint>
#include <cstring>
#include <new>

#include "xpress/format.h"
#include "xpress/xpress.h"

namespace morvanta::xpress {
namespace {

using namespace format;

// Decoding table. The next kPrimaryBits bits index `entry` (symbol << 4 |
// code length), which stays in the first-level cache; longer codes, rare by
// their nature, leave a zero there and are found from the canonical order.
constexpr int kPrimaryBits = 11;

struct DecodeTable {
  uint16_t entry[1u << kPrimaryBits];
  int maxLength = 0;
  uint16_t firstCode[kMaxCodeLength + 1];  // canonical code of the first symbol of each length
  uint16_t count[kMaxCodeLength + 1];
  uint16_t index[kMaxCodeLength + 1];  // position of that symbol in `sorted`
  uint16_t sorted[kSymbols];           // symbols ordered by code length, then value
};

// Reads the 512 code lengths and builds the table. Refuses an empty or
// over-subscribed code; an incomplete code is accepted, and its unused
// codes fail when they are reached.
bool BuildTable(const uint8_t* lengthBytes, DecodeTable& table) {
  uint8_t lengths[kSymbols];
  uint16_t* count = table.count;
  std::memset(count, 0, sizeof(table.count));
  int maxLength = 0;
  for (int i = 0; i < kSymbols / 2; ++i) {
    lengths[2 * i] = lengthBytes[i] & 0x0F;
    lengths[2 * i + 1] = lengthBytes[i] >> 4;
  }
  for (int s = 0; s < kSymbols; ++s) {
    ++count[lengths[s]];
    if (lengths[s] > maxLength) maxLength = lengths[s];
  }
  if (maxLength == 0) return false;
  uint32_t kraft = 0;
  for (int len = 1; len <= maxLength; ++len) kraft += static_cast<uint32_t>(count[len]) << (maxLength - len);
  if (kraft > (1u << maxLength)) return false;
  table.maxLength = maxLength;

  uint32_t code = 0;
  uint16_t position = 0;
  uint16_t next[kMaxCodeLength + 1];
  count[0] = 0;
  for (int len = 1; len <= kMaxCodeLength; ++len) {
    code = (code + count[len - 1]) << 1;
    table.firstCode[len] = static_cast<uint16_t>(code);
    table.index[len] = position;
    next[len] = position;
    position = static_cast<uint16_t>(position + count[len]);
  }
  for (int s = 0; s < kSymbols; ++s)
    if (lengths[s]) table.sorted[next[lengths[s]]++] = static_cast<uint16_t>(s);

  std::memset(table.entry, 0, sizeof(table.entry));
  const int shortest = maxLength < kPrimaryBits ? maxLength : kPrimaryBits;
  for (int len = 1; len <= shortest; ++len) {
    const size_t span = size_t{1} << (kPrimaryBits - len);
    uint16_t* out = table.entry + (static_cast<size_t>(table.firstCode[len]) << (kPrimaryBits - len));
    for (uint16_t i = 0; i < count[len]; ++i) {
      const uint16_t e = static_cast<uint16_t>(table.sorted[table.index[len] + i] << 4 | len);
      for (size_t k = 0; k < span; ++k) out[k] = e;
      out += span;
    }
  }
  return true;
}

// A code longer than kPrimaryBits (or none): `peek` holds the next 15 bits.
// Returns symbol << 4 | length, or 0 when no code matches.
uint16_t DecodeLong(const DecodeTable& table, uint32_t peek) {
  for (int len = kPrimaryBits + 1; len <= table.maxLength; ++len) {
    const uint32_t code = peek >> (kMaxCodeLength - len);
    const uint32_t rank = code - table.firstCode[len];
    if (rank < table.count[len]) return static_cast<uint16_t>(table.sorted[table.index[len] + rank] << 4 | len);
  }
  return 0;
}

// Copies a match whose source and length have been checked. Overlapping
// copies repeat the last `offset` bytes, as the format requires.
inline void CopyMatch(uint8_t* dst, size_t offset, size_t length, const uint8_t* outEnd) {
  const uint8_t* src = dst - offset;
  uint8_t* end = dst + length;
  if (end + 8 <= outEnd) {
    if (offset == 1) {
      std::memset(dst, *src, length);
      return;
    }
    if (offset < 8) {
      // Lay down one period until the copy distance reaches 8, then move in
      // words: a multiple of the period is as good a distance as the period.
      const size_t stride = offset * ((8 + offset - 1) / offset);
      uint8_t* head = dst + stride - offset;
      while (dst < head && dst < end) *dst++ = *src++;
      src = dst - stride;
    }
    while (dst < end) {
      uint64_t w;
      std::memcpy(&w, src, 8);
      std::memcpy(dst, &w, 8);
      dst += 8;
      src += 8;
    }
    return;
  }
  while (dst < end) *dst++ = *src++;
}

}  // namespace

size_t MaxDecompressedSize(size_t compressedSize) {
  const uint64_t blocks = compressedSize / kTableBytes;
  if (blocks > SIZE_MAX / kMaxBlockOutput) return SIZE_MAX;
  return static_cast<size_t>(blocks * kMaxBlockOutput);
}

// The format's bit reader holds 16 to 32 bits ahead: it starts a block with
// two 16-bit words and reads one more whenever fewer than 16 unread bits
// remain. Length escape bytes, and the next block's table, sit in the byte
// stream right after the words read so far, so where they are depends on
// exactly how far that reader has read. The fast loop below reads further
// ahead, 32 bits at a time, and re-synchronises with that reader (giving
// back or fetching words) before it touches the byte stream.
namespace {

struct BitReader {
  const uint8_t* in;
  size_t inSize;
  size_t ip;         // next word (or escape byte) in the input
  uint64_t buf = 0;  // unread bits, most significant first; the rest zero
  int count = 0;     // number of unread bits in buf
  size_t words = 0;  // words read since the block's stream began

  // Words the format's reader has read once `consumed` bits are used up.
  static size_t ReferenceWords(uint64_t consumed) {
    const uint64_t w = (consumed + 15) / 16 + 1;
    return w < 2 ? 2 : static_cast<size_t>(w);
  }

  // Brings ip, buf and count to where the format's reader has them.
  bool Sync() {
    const uint64_t consumed = uint64_t{16} * words - static_cast<uint64_t>(count);
    const size_t want = ReferenceWords(consumed);
    while (words > want) {
      // Give back the last word read.
      ip -= 2;
      --words;
      count -= 16;
      buf &= count == 0 ? 0 : ~uint64_t{0} << (64 - count);
    }
    while (words < want) {
      if (inSize - ip < 2) return false;
      buf |= static_cast<uint64_t>(Load16(in + ip)) << (48 - count);
      ip += 2;
      ++words;
      count += 16;
    }
    return true;
  }
};

}  // namespace

bool Decompress(std::span<const uint8_t> compressed, std::span<uint8_t> output) {
  const uint8_t* const in = compressed.data();
  const size_t inSize = compressed.size();
  uint8_t* const out = output.data();
  const size_t outSize = output.size();
  DecodeTable table;
  BitReader br{in, inSize, 0};
  size_t op = 0;

  while (op < outSize) {
    if (inSize - br.ip < kTableBytes + 4) return false;
    if (!BuildTable(in + br.ip, table)) return false;
    br.ip += kTableBytes;
    br.buf = static_cast<uint64_t>(Load16(in + br.ip)) << 48 | static_cast<uint64_t>(Load16(in + br.ip + 2)) << 32;
    br.ip += 4;
    br.count = 32;
    br.words = 2;
    const size_t blockEnd = op + kBlockSize < outSize ? op + kBlockSize : outSize;

    while (op < blockEnd) {
      if (br.count < 32) {
        // Refill 32 bits, or near the end of the input only what is there.
        if (inSize - br.ip >= 4) {
          const uint64_t w = static_cast<uint64_t>(Load16(in + br.ip)) << 16 | Load16(in + br.ip + 2);
          br.buf |= w << (32 - br.count);
          br.ip += 4;
          br.words += 2;
          br.count += 32;
        } else if (!br.Sync()) {
          return false;
        }
      }
      // At least 16 bits are available here: a code is at most 15.
      uint16_t e = table.entry[br.buf >> (64 - kPrimaryBits)];
      if (e == 0) {
        e = DecodeLong(table, static_cast<uint32_t>(br.buf >> (64 - kMaxCodeLength)));
        if (e == 0) return false;
      }
      const int codeLength = e & 0x0F;
      br.buf <<= codeLength;
      br.count -= codeLength;
      const uint32_t symbol = e >> 4;
      if (symbol < 256) {
        out[op++] = static_cast<uint8_t>(symbol);
        continue;
      }
      // A match; the end-of-data symbol is never reached here, because
      // decoding stops as soon as the output is complete.
      // Lengths of 18 and more escape to a byte, then to 16 bits, then
      // (16-bit value 0) to 32 bits, each holding the length less 3.
      size_t length = (symbol - 256) & 0x0F;
      const int offsetBits = static_cast<int>((symbol - 256) >> 4);
      if (length == 15) {
        if (!br.Sync()) return false;
        size_t& ip = br.ip;
        if (ip >= inSize) return false;
        length = in[ip++];
        if (length == 255) {
          if (inSize - ip < 2) return false;
          length = Load16(in + ip);
          ip += 2;
          if (length == 0) {
            if (inSize - ip < 4) return false;
            length = Load32(in + ip);
            ip += 4;
          }
          if (length < 15) return false;
          length -= 15;
        }
        length += 15;
      }
      length += kMinMatch;
      size_t offset = size_t{1} << offsetBits;
      if (offsetBits > 0) {
        // The format's reader always has 16 bits here; so do we unless the
        // input is nearly exhausted.
        if (br.count < offsetBits && !br.Sync()) return false;
        offset |= static_cast<size_t>(br.buf >> (64 - offsetBits));
        br.buf <<= offsetBits;
        br.count -= offsetBits;
      }
      if (offset > op || length > outSize - op) return false;
      CopyMatch(out + op, offset, length, out + outSize);
      op += length;
    }
    // The next table follows the words the format's reader has read.
    if (op < outSize && !br.Sync()) return false;
  }
  return true;
}

bool Decompress(std::span<const uint8_t> compressed, size_t exactSize, std::vector<uint8_t>& out) {
  if (exactSize > MaxDecompressedSize(compressed.size())) return false;
  try {
    out.resize(exactSize);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return Decompress(compressed, std::span<uint8_t>(out));
}

}  // namespace morvanta::xpress
