#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta {

// Lowercase hex, two digits per byte, high nibble first.
std::string ToHex(std::span<const uint8_t> bytes);
std::string ToHex(std::string_view bytes);
// Accepts upper and lower case; std::nullopt on odd length or a non-hex digit.
std::optional<std::vector<uint8_t>> FromHex(std::string_view text);
// True when `text` is exactly `length` lowercase hex digits.
bool IsLowerHex(std::string_view text, size_t length);

}  // namespace morvanta
