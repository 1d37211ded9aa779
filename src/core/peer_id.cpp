/*
 * Checks and groups nine-digit peer IDs; FormatPeerId checks only the length, so nine non-digits
 * are still spaced as three groups of three.
 */
#include "core/peer_id.h"

namespace morvanta {

bool IsValidPeerId(std::string_view id) {
  if (id.size() != 9) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string FormatPeerId(std::string_view id) {
  if (id.size() != 9) return std::string(id);
  std::string out;
  out.reserve(11);
  out.append(id.substr(0, 3)).push_back(' ');
  out.append(id.substr(3, 3)).push_back(' ');
  out.append(id.substr(6, 3));
  return out;
}

}  // namespace morvanta
