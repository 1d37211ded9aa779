/*
 * Checks the strict form of manifest versions and compares versions by reading their dot-separated
 * groups as numbers, so "0.10" is above "0.9" (10 > 9) although it sorts below it as text.
 */
#include "update/version.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace morvanta {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::vector<uint32_t> VersionNumbers(std::string_view text) {
  // Starts with one group, so "" or "x" reads as {0} and compares equal to "0".
  std::vector<uint32_t> numbers{0};
  for (char c : text) {
    if (c == '.') {
      numbers.push_back(0);
    } else if (IsDigit(c)) {
      uint32_t& n = numbers.back();
      // Saturates: a group this large is garbage, not a version to overflow on.
      n = n > 100000000u ? n : n * 10 + static_cast<uint32_t>(c - '0');
    } else {
      break;
    }
  }
  return numbers;
}

}  // namespace

bool IsManifestVersion(std::string_view text) {
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    size_t digits = i - start;
    // An empty group, as in "1..2" or "1.2.", fails here.
    if (digits < 1 || digits > 4) return false;
    ++groups;
    if (i == text.size()) break;
    if (text[i] != '.') return false;
    ++i;
  }
  return groups >= 2 && groups <= 4;
}

int CompareVersions(std::string_view a, std::string_view b) {
  std::vector<uint32_t> x = VersionNumbers(a);
  std::vector<uint32_t> y = VersionNumbers(b);
  size_t n = std::max(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = i < x.size() ? x[i] : 0;
    uint32_t v = i < y.size() ? y[i] : 0;
    if (u != v) return u < v ? -1 : 1;
  }
  return 0;
}

}  // namespace morvanta
