#pragma once
// Protection of a small secret for the current user on this machine. The
// blob does not open under another account or on another machine.
#include <string>
#include <string_view>

namespace morvanta {

// The protected blob (binary); empty on failure.
std::string ProtectString(std::string_view plain);
// The secret back; empty on failure (other user or machine, damaged data).
std::string UnprotectString(std::string_view blob);

}  // namespace morvanta
