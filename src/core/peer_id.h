#pragma once
#include <string>
#include <string_view>

namespace morvanta {

// A PeerId is nine ASCII digits; valid when the whole text matches \d{9}.
bool IsValidPeerId(std::string_view id);
// "123 456 789" for nine characters, otherwise the text unchanged.
std::string FormatPeerId(std::string_view id);

}  // namespace morvanta
