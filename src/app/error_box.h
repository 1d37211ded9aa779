#pragma once
#include <string>

namespace morvanta {

// Shows a modal error box titled "Morvanta Remote" (no owner) when a display
// is available and waits until it is closed; without a display it does
// nothing. For errors before any window of the program exists.
void ShowStartupErrorBox(const std::string& text);

}  // namespace morvanta
