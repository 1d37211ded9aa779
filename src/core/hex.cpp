/*
 * Converts bytes to lowercase hex text and parses hex back. Encoding writes two digits per byte,
 * high nibble first; FromHex pairs up characters through Nibble and fails on odd length or any
 * non-hex character. IsLowerHex checks shape only and accepts no capitals.
 */
#include "core/hex.h"

namespace morvanta {

namespace {
constexpr char kDigits[] = "0123456789abcdef";
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string ToHex(std::span<const uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Example: 0xA7 gives kDigits[10] = 'a' then kDigits[7] = '7'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string ToHex(std::string_view bytes) {
  return ToHex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<uint8_t>> FromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = Nibble(text[2 * i]);
    int lo = Nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Characters 2i and 2i+1 form byte i; "Ff" and "ff" both give 255.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Stricter than FromHex: an uppercase digit or a wrong length returns false.
bool IsLowerHex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace morvanta
