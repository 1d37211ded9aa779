#pragma once
// The monitor menu of the strip: one entry per host monitor, the streamed one
// checked, then the Ctrl+Alt+M hint. Pure; the window builds a QMenu from it.
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

namespace morvanta {

inline constexpr int kMonitorCommandBase = 0x500;

struct MonitorMenuItem {
  std::string text;       // empty for a separator
  int command = 0;        // 0x500 + index; 0 for disabled items
  bool enabled = true;
  bool checked = false;
  bool separator = false;
};

// From the host's monitor list ("mons:" `list`) and its `cur`. Entries lacking
// `w` or `h` show 0 for them; a non-boolean `primary` counts as false.
std::vector<MonitorMenuItem> MonitorMenuItems(const Json& list, int32_t current);

// The monitor after the current one, wrapping; nothing (-1) unless the host
// has more than one monitor.
int32_t NextMonitor(int32_t current, size_t count);

}  // namespace morvanta
