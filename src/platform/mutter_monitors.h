#pragma once
// The monitor list of a GNOME Wayland desktop, from the compositor's display
// configuration (org.gnome.Mutter.DisplayConfig.GetCurrentState, reply type
// (ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})), turned into the
// records and order the X11 backend publishes, so the viewer's monitor menu
// reads the same on both desktops.
//
// The reply arrives here as plain structs; the D-Bus decoding fills them and
// keeps only the properties named below. The compositor is a separate
// process, so nothing in the reply is trusted: bad entries are skipped, with
// the reason kept for the log.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen_capture.h"

namespace morvanta {

// (ssss): how a physical monitor is named throughout the reply.
struct MutterMonitorId {
  std::string connector;  // "DP-1", "Meta-0" (a virtual monitor)
  std::string vendor;
  std::string product;
  std::string serial;
  bool operator==(const MutterMonitorId&) const = default;
};

// (siiddada{sv}): one mode of a physical monitor.
struct MutterMode {
  std::string id;
  int32_t width = 0;  // physical pixels
  int32_t height = 0;
  double refresh = 0;
  double preferredScale = 1;
  std::vector<double> supportedScales;
  bool isCurrent = false;    // property "is-current"
  bool isPreferred = false;  // property "is-preferred"
};

// ((ssss)a(siiddada{sv})a{sv}): a connected physical monitor.
struct MutterMonitor {
  MutterMonitorId id;
  std::vector<MutterMode> modes;
  std::string displayName;  // property "display-name"
};

// (iiduba(ssss)a{sv}): one area of the desktop, shown on one or more
// (mirrored) physical monitors.
struct MutterLogicalMonitor {
  int32_t x = 0;  // desktop coordinates (logical or physical pixels, by the layout mode)
  int32_t y = 0;
  double scale = 1;
  uint32_t transform = 0;  // 0 normal, 1 90°, 2 180°, 3 270°, 4-7 the same flipped
  bool primary = false;
  std::vector<MutterMonitorId> monitors;
};

enum class MutterLayoutMode : uint32_t { Logical = 1, Physical = 2 };

struct MutterDisplayState {
  uint32_t serial = 0;
  std::vector<MutterMonitor> monitors;
  std::vector<MutterLogicalMonitor> logicalMonitors;
  // Property "layout-mode" (u); absent counts as logical, what Mutter uses on
  // Wayland.
  std::optional<uint32_t> layoutMode;
};

struct MutterMonitorList {
  // In the X11 backend's order: the primary monitor first, then the others
  // in the compositor's order; one primary at most. When the compositor marks
  // none, the one at 0, 0 counts as primary (as on X11) but keeps its place.
  std::vector<MonitorInfo> monitors;
  // For each entry of `monitors`, the connector to record
  // (ScreenCast.Session.RecordMonitor) and the scale of its logical monitor.
  std::vector<std::string> connectors;
  std::vector<double> scales;
  // Whether the rectangles are in logical pixels (each monitor's physical
  // pixels divided by its scale): then a recorded stream, which has physical
  // pixels, has `scale` of them per desktop pixel; otherwise one.
  bool logicalLayout = true;
  // Why logical monitors were left out (empty when none was).
  std::vector<std::string> skipped;
};

// Each logical monitor becomes one MonitorInfo named after its first
// physical monitor's connector (XRandR names monitors after their outputs),
// its rectangle at x, y with that monitor's current mode, turned by the
// transform and, in the logical layout mode, divided by the scale.
MutterMonitorList MonitorsFromDisplayState(const MutterDisplayState& state);

}  // namespace morvanta
