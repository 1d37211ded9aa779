/*
 * Builds the monitor menu as plain items from the host's JSON list, reading width, height and
 * primary defensively, and computes the next monitor index for Ctrl+Alt+M with wraparound.
 */
#include "viewer/monitor_menu.h"

namespace morvanta {

namespace {

int64_t IntMember(const Json& entry, const char* key) {
  if (!entry.is_object()) return 0;
  auto it = entry.find(key);
  // A non-object entry, a missing key or a non-integer value all read as 0.
  if (it == entry.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

bool PrimaryMember(const Json& entry) {
  if (!entry.is_object()) return false;
  auto it = entry.find("primary");
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::vector<MonitorMenuItem> MonitorMenuItems(const Json& list, int32_t current) {
  std::vector<MonitorMenuItem> items;
  if (list.is_array() && !list.empty()) {
    for (size_t i = 0; i < list.size(); ++i) {
      const Json& entry = list[i];
      MonitorMenuItem item;
      // For example, the second entry with w 1920 and h 1080 reads "Monitor 2  (1920x1080)".
      item.text = "Monitor " + std::to_string(i + 1) + "  (" + std::to_string(IntMember(entry, "w")) + "x" +
                  std::to_string(IntMember(entry, "h")) + ")";
      if (PrimaryMember(entry)) item.text += "  primary";
      item.command = kMonitorCommandBase + static_cast<int>(i);
      item.checked = static_cast<int64_t>(i) == current;
      items.push_back(std::move(item));
    }
  } else {
    // An empty or non-array list gives one disabled placeholder in place of monitor entries.
    items.push_back({"(waiting for host)", 0, false, false, false});
  }
  items.push_back({"", 0, true, false, true});
  items.push_back({"Next monitor: Ctrl+Alt+M", 0, false, false, false});
  return items;
}

int32_t NextMonitor(int32_t current, size_t count) {
  if (count <= 1) return -1;
  const int64_t n = static_cast<int64_t>(count);
  // Example: current 2 of 3 gives 3 % 3 = 0; adding n fixes a negative remainder, so current -2 of
  // 3 gives -1, then 2.
  const int64_t next = (static_cast<int64_t>(current) + 1) % n;
  return static_cast<int32_t>(next < 0 ? next + n : next);
}

}  // namespace morvanta
