#pragma once

namespace morvanta {

// True when a graphical display can be opened now (windows can be shown).
bool DisplayAvailable();

// What the app and the viewer write to standard error when there is none.
inline constexpr char kNoDisplayText[] = "Morvanta Remote needs a graphical display, and none could be opened\n";

}  // namespace morvanta
