#include <cstdint>
#include <cstring>

#include "xpress/format.h"
#include "xpress/xpress.h"

namespace morvanta::xpress {
namespace {

using namespace format;

// Decoding table indexed by the next `bits` bits of the stream; each entry is
// symbol << 4 | code length, or 0 where no code of the table begins.
struct DecodeTable {
  int bits = 0;
  uint16_t entry[1u << kMaxCodeLength];
};

// Reads the 512 code lengths and builds the table. Refuses an empty or
// over-subscribed code; an incomplete code is accepted, and its unused
// entries fail when they are reached.
bool BuildTable(const uint8_t* lengthBytes, DecodeTable& table) {
  uint8_t lengths[kSymbols];
  uint16_t count[kMaxCodeLength + 1] = {};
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

  table.bits = maxLength;
  uint16_t* out = table.entry;
  for (int len = 1; len <= maxLength; ++len) {
    if (count[len] == 0) continue;
    const size_t span = size_t{1} << (maxLength - len);
    for (int s = 0; s < kSymbols; ++s) {
      if (lengths[s] != len) continue;
      const uint16_t e = static_cast<uint16_t>(s << 4 | len);
      for (size_t k = 0; k < span; ++k) out[k] = e;
      out += span;
    }
  }
  std::memset(out, 0, static_cast<size_t>(table.entry + (size_t{1} << maxLength) - out) * sizeof(uint16_t));
  return true;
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

bool Decompress(std::span<const uint8_t> compressed, std::span<uint8_t> output) {
  const uint8_t* const in = compressed.data();
  const size_t inSize = compressed.size();
  uint8_t* const out = output.data();
  const size_t outSize = output.size();
  DecodeTable table;
  size_t ip = 0;
  size_t op = 0;

  while (op < outSize) {
    // A new block: its table, then two words of the bit stream. The stream
    // always holds 16 to 32 bits ahead; `extra` counts those beyond 16, and
    // when it goes negative exactly one more word is read. Length escapes
    // sit in the byte stream right after the words read so far, so this
    // look-ahead must not be widened.
    if (inSize - ip < kTableBytes + 4) return false;
    if (!BuildTable(in + ip, table)) return false;
    ip += kTableBytes;
    uint32_t bits = static_cast<uint32_t>(Load16(in + ip)) << 16 | Load16(in + ip + 2);
    ip += 4;
    int extra = 16;
    const int shift = 32 - table.bits;
    const size_t blockEnd = op + kBlockSize;

#define XPRESS_CONSUME(n)                                      \
  do {                                                         \
    bits <<= (n);                                              \
    extra -= (n);                                              \
    if (extra < 0) {                                           \
      if (inSize - ip < 2) return false;                       \
      bits |= static_cast<uint32_t>(Load16(in + ip)) << -extra; \
      ip += 2;                                                 \
      extra += 16;                                             \
    }                                                          \
  } while (0)

    while (op < blockEnd && op < outSize) {
      const uint16_t e = table.entry[bits >> shift];
      const int codeLength = e & 0x0F;
      if (codeLength == 0) return false;
      XPRESS_CONSUME(codeLength);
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
        offset |= bits >> (32 - offsetBits);
        XPRESS_CONSUME(offsetBits);
      }
      if (offset > op || length > outSize - op) return false;
      CopyMatch(out + op, offset, length, out + outSize);
      op += length;
    }
#undef XPRESS_CONSUME
  }
  return true;
}

bool Decompress(std::span<const uint8_t> compressed, size_t exactSize, std::vector<uint8_t>& out) {
  if (exactSize > MaxDecompressedSize(compressed.size())) return false;
  out.resize(exactSize);
  return Decompress(compressed, std::span<uint8_t>(out));
}

}  // namespace morvanta::xpress
