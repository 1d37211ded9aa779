#pragma once
// Length-limited canonical prefix codes for the compressor.
#include <cstdint>
#include <span>

namespace morvanta::xpress {

// Code lengths (0 for unused symbols, otherwise 1..maxLength) minimising the
// coded size of `freq` under the length limit. Whenever at least one
// frequency is non-zero the code is complete (Kraft sum exactly 1); a lone
// used symbol gets a partner so that it is.
void BuildCodeLengths(std::span<const uint32_t> freq, int maxLength, std::span<uint8_t> lengths);

// Canonical codes for those lengths: shorter codes first, equal lengths in
// symbol order, most significant bit first.
void BuildCanonicalCodes(std::span<const uint8_t> lengths, std::span<uint16_t> codes);

}  // namespace morvanta::xpress
