#pragma once
// Constants of the LZ77+Huffman format shared by the compressor and the
// decompressor (internal to the codec).
#include <cstddef>
#include <cstdint>

namespace morvanta::xpress::format {

inline constexpr size_t kBlockSize = 65536;     // decompressed bytes per Huffman table
inline constexpr int kSymbols = 512;            // 256 literals + 256 match symbols
inline constexpr size_t kTableBytes = 256;      // 512 lengths, 4 bits each
inline constexpr int kMaxCodeLength = 15;
inline constexpr int kEndOfData = 256;          // EOF symbol (also "length 3, offset 1")
inline constexpr uint32_t kMinMatch = 3;
// The longest match the compressor writes (the 16-bit escape); the decoder
// also reads the 32-bit escape that Windows writes for longer runs.
inline constexpr uint32_t kMaxMatch = 65535 + kMinMatch;
inline constexpr uint64_t kMaxDecodedMatch = uint64_t{0xFFFFFFFF} + kMinMatch;
inline constexpr uint32_t kMaxOffset = 65535;
// A block ends once 64 KiB have been written; its last match may run on.
inline constexpr uint64_t kMaxBlockOutput = kBlockSize - 1 + kMaxDecodedMatch;

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Load32(const uint8_t* p) { return Load16(p) | static_cast<uint32_t>(Load16(p + 2)) << 16; }
inline void Store16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace morvanta::xpress::format
