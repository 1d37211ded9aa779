#pragma once
// LZ77+Huffman ("Xpress Huffman") in raw mode, as defined in sections 2.1 and
// 2.2 of Microsoft's [MS-XCA] document: no header and no size field; the
// decompressor is told the exact decompressed size. Output is a sequence of
// blocks, one per 64 KiB of decompressed data, each a 256-byte table of 4-bit
// code lengths for 512 symbols followed by a stream of 16-bit little-endian
// words read from the most significant bit down. Matches reach up to 65535
// bytes back, across block boundaries.
//
// Self-contained: depends on nothing but the C++ standard library.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace morvanta::xpress {

// Compresses any number of bytes (including none). Never fails.
std::vector<uint8_t> Compress(std::span<const uint8_t> input);

// Decompresses into exactly out.size() bytes. Returns false, without reading
// or writing outside the two buffers, when the data is not a valid stream for
// that size (bad table, truncated input, match before the start or past the
// end of the output). On failure the contents of `out` are unspecified.
bool Decompress(std::span<const uint8_t> compressed, std::span<uint8_t> out);

// Same, into a vector resized to exactSize. Sizes that no input of this length
// could produce are refused before anything is allocated, and so is a size
// that cannot be allocated.
bool Decompress(std::span<const uint8_t> compressed, size_t exactSize, std::vector<uint8_t>& out);

// An upper bound of the decompressed size that `compressedSize` bytes can
// describe: each block needs its 256-byte table and yields at most 64 KiB
// plus one match, which the 32-bit length escape lets reach 4 GiB. It only
// refuses the absurd; callers cap sizes from the network themselves.
size_t MaxDecompressedSize(size_t compressedSize);

}  // namespace morvanta::xpress
