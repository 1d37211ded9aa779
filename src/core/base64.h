#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta {

// Standard Base64 with padding and no line breaks.
std::string Base64Encode(std::span<const uint8_t> data);
// Strict decoder: std::nullopt on any character outside the alphabet, bad
// padding or a length that is not a multiple of four.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace morvanta
