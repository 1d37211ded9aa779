#pragma once
#include <filesystem>
#include <string_view>

namespace morvanta {

// Writes `text` under a unique temporary name next to `path` (mode 0600) and
// moves it over `path` in one step: readers and a crash see the old or the
// new file, never half of one, and two processes saving at once never mix
// their texts. A failed write leaves `path` untouched.
bool WriteFileAtomically(const std::filesystem::path& path, std::string_view text);

}  // namespace morvanta
