/*
 * Turns the compositor's display state into the monitor list the X11 backend would publish.
 * ToEntry checks one logical monitor and returns either an entry or a reason.
 * MonitorsFromDisplayState keeps accepted entries in the compositor's order, keeps at most one
 * marked primary and moves it to the front. It then splits the entries into the index-aligned
 * monitors, connectors and scales vectors. A rejected logical monitor only adds a line to skipped,
 * so the three vectors always have the same length.
 */
#include "platform/mutter_monitors.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvanta {
namespace {

// Larger than any real monitor; keeps every edge well inside int32.
constexpr double kMaxSide = 65536;
// Caps x and y at 2^24 (16777216); with sides of at most 65536, right and bottom stay far below
// the int32 limit, so the additions in ToEntry cannot overflow.
constexpr int64_t kMaxCoordinate = int64_t{1} << 24;

// The first mode marked current wins if several are; null when none is.
const MutterMode* CurrentMode(const MutterMonitor& monitor) {
  for (const MutterMode& mode : monitor.modes)
    if (mode.isCurrent) return &mode;
  return nullptr;
}

// One accepted logical monitor, held together until the list is split into its parallel vectors.
struct Entry {
  MonitorInfo info;
  std::string connector;
  double scale = 1;
};

// The entry of one logical monitor, or the reason it has none.
std::optional<Entry> ToEntry(const MutterDisplayState& state, const MutterLogicalMonitor& logical, bool logicalLayout,
                             std::string& reason) {
  if (logical.monitors.empty()) {
    reason = "a logical monitor without monitors";
    return std::nullopt;
  }
  // Only the first physical monitor names and sizes the entry; mirrored monitors after it are not
  // looked at.
  const MutterMonitorId& id = logical.monitors.front();
  const std::string who = "logical monitor \"" + id.connector + "\": ";
  if (id.connector.empty()) {
    reason = who + "no connector name";
    return std::nullopt;
  }
  // Matches on the whole id (connector, vendor, product and serial), not the connector alone.
  const auto found = std::find_if(state.monitors.begin(), state.monitors.end(),
                                  [&](const MutterMonitor& m) { return m.id == id; });
  if (found == state.monitors.end()) {
    reason = who + "not among the monitors";
    return std::nullopt;
  }
  const MutterMode* mode = CurrentMode(*found);
  if (mode == nullptr) {
    reason = who + "no current mode";
    return std::nullopt;
  }
  // isfinite also rejects NaN, which every comparison would let through.
  if (!std::isfinite(logical.scale) || logical.scale < 0.25 || logical.scale > 16) {
    reason = who + "scale out of range";
    return std::nullopt;
  }
  if (logical.transform > 7) {
    reason = who + "unknown transform " + std::to_string(logical.transform);
    return std::nullopt;
  }
  // Example: a 2560x1440 mode with transform 1 becomes 1440 wide and 2560 high.
  double width = mode->width;
  double height = mode->height;
  if (logical.transform % 2 == 1) std::swap(width, height);  // a quarter turn, flipped or not
  // Example: 2560x1440 at scale 1.5 gives 1706.67 by 960, rounded below to 1707 by 960.
  if (logicalLayout) {
    width /= logical.scale;
    height /= logical.scale;
  }
  width = std::round(width);
  height = std::round(height);
  // Checked after rounding, so a small mode at a large scale that rounds to 0 is rejected.
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) {
    reason = who + "no usable size";
    return std::nullopt;
  }
  // Widened to int64 first so that abs of INT32_MIN does not overflow.
  if (std::abs(int64_t{logical.x}) > kMaxCoordinate || std::abs(int64_t{logical.y}) > kMaxCoordinate) {
    reason = who + "position out of range";
    return std::nullopt;
  }
  Entry entry;
  entry.info.name = id.connector;
  // Right and bottom are exclusive: x + width, y + height.
  entry.info.rect = {logical.x, logical.y, logical.x + static_cast<int32_t>(width),
                     logical.y + static_cast<int32_t>(height)};
  entry.info.primary = logical.primary;
  entry.connector = id.connector;
  entry.scale = logical.scale;
  return entry;
}

}  // namespace

MutterMonitorList MonitorsFromDisplayState(const MutterDisplayState& state) {
  // Any value other than Physical counts as logical, including unknown values and an absent
  // property.
  const bool logicalLayout = state.layoutMode.value_or(static_cast<uint32_t>(MutterLayoutMode::Logical)) !=
                             static_cast<uint32_t>(MutterLayoutMode::Physical);
  MutterMonitorList out;
  out.logicalLayout = logicalLayout;
  std::vector<Entry> entries;
  for (const MutterLogicalMonitor& logical : state.logicalMonitors) {
    std::string reason;
    if (std::optional<Entry> entry = ToEntry(state, logical, logicalLayout, reason)) {
      // One primary at most: the first one marked.
      const bool primaryTaken =
          std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.info.primary; });
      if (primaryTaken) entry->info.primary = false;
      entries.push_back(std::move(*entry));
    } else {
      out.skipped.push_back(std::move(reason));
    }
  }
  const auto primary = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.info.primary; });
  if (primary != entries.end()) {
    // The X server lists the primary monitor first.
    std::rotate(entries.begin(), primary, primary + 1);
  } else {
    // Each entry whose rectangle starts at 0, 0 is marked, and none is moved.
    for (Entry& e : entries) e.info.primary = e.info.rect.left == 0 && e.info.rect.top == 0;
  }
  for (Entry& e : entries) {
    out.monitors.push_back(std::move(e.info));
    out.connectors.push_back(std::move(e.connector));
    out.scales.push_back(e.scale);
  }
  return out;
}

}  // namespace morvanta
