#pragma once

namespace morvanta {

// True when a graphical display can be opened now (windows can be shown).
bool DisplayAvailable();

}  // namespace morvanta
