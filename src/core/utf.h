#pragma once
#include <string>
#include <string_view>

namespace morvanta {

// Converts between UTF-8 and UTF-16. Invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// The longest prefix of `text` of at most `maxBytes` bytes that does not end
// inside a UTF-8 character.
std::string_view TruncateUtf8(std::string_view text, size_t maxBytes);

}  // namespace morvanta
