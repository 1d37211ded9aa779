#pragma once
// Version texts of the update manifest and how two versions compare.
#include <string_view>

namespace morvanta {

// Two to four groups of one to four decimal digits separated by dots
// ("0.7.10", "1.2.3.4"), nothing else.
bool IsManifestVersion(std::string_view text);

// Compares two version texts. Each is read as numbers separated by dots;
// reading stops at the first character that is neither a digit nor a dot, so
// "0.7.x" reads as 0.7 and text without leading digits as nothing. Missing
// groups count as zero, so "0.7.4.0" equals "0.7.4" and "0.7" is below it.
// Negative, zero or positive as a is below, equal to or above b.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace morvanta
