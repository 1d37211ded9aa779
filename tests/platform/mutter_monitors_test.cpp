/*
 * Checks MonitorsFromDisplayState, which turns a recorded mutter display-state reply into the
 * host's monitor list. The reply holds physical monitors with their modes, logical monitors with
 * position, scale, transform and primary flag, and a layout mode. The result carries parallel
 * connector and scale lists and a list of reasons for skipped entries. The helpers build monitors
 * that differ only by connector, so entries match by connector name. A table of well-formed
 * replies fixes sizes, order and the choice of primary; a second test puts one broken logical
 * monitor beside a good one and checks it is dropped with a reason.
 */
#include "platform/mutter_monitors.h"

#include <gtest/gtest.h>

#include <cmath>

namespace morvanta {
namespace {

// Vendor, product and serial are the same for every monitor, so only the connector tells them
// apart.
MutterMonitorId Id(const std::string& connector) { return {connector, "MetaProducts Inc.", "MetaMonitor", "0x000000"}; }

// A physical monitor as the compositor describes it: a few modes, one of them
// current.
MutterMonitor Monitor(const std::string& connector, int32_t width, int32_t height, bool withCurrent = true) {
  MutterMonitor m;
  m.id = Id(connector);
  m.displayName = "Virtual monitor";
  // A mode that is not current, listed first so that the current mode has to be found rather than
  // taken from the front.
  m.modes.push_back({"1024x768@60.000", 1024, 768, 60.0, 1.0, {1.0}, false, false});
  // This mode is flagged current only when withCurrent is true; false gives a monitor with no
  // current mode.
  m.modes.push_back({std::to_string(width) + "x" + std::to_string(height) + "@60.000", width, height, 60.0, 1.0,
                     {1.0, 2.0}, withCurrent, true});
  return m;
}

MutterLogicalMonitor Logical(int32_t x, int32_t y, double scale, uint32_t transform, bool primary,
                             std::vector<std::string> connectors) {
  // Position, scale, transform and primary flag, with the monitors filled from the connectors;
  // more than one connector means mirrored monitors.
  MutterLogicalMonitor l{x, y, scale, transform, primary, {}};
  for (const std::string& c : connectors) l.monitors.push_back(Id(c));
  return l;
}

struct Case {
  const char* what;
  // The last field of the state is the layout mode: 1u logical, 2u physical, and nullopt is
  // treated as logical.
  MutterDisplayState state;
  std::vector<MonitorInfo> monitors;
  // Connector of each resulting monitor, in the same order as monitors.
  std::vector<std::string> connectors;
  size_t skipped = 0;
};

// Compares only name, rect and primary flag; the size check is an ASSERT, so a count mismatch ends
// the check before any indexing.
void ExpectMonitors(const std::vector<MonitorInfo>& got, const std::vector<MonitorInfo>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].rect, want[i].rect);
    EXPECT_EQ(got[i].primary, want[i].primary);
  }
}

// Replies as mutter --headless --virtual-monitor gives them, and the shapes a
// desktop with real monitors has.
TEST(MutterMonitors, FromRecordedReplies) {
  // Worked examples: at scale 1.25, 2560 by 1600 becomes 2048 by 1280, and at 2.0, 3840 by 2160
  // becomes 1920 by 1080, placed at x 2048 so its right edge is 3968. Transforms 1 and 7 swap
  // width and height, giving 1080 by 1920, while 2 keeps them. The physical layout ignores the
  // scale. With two primaries, the first listed keeps the flag. A connector listed under two
  // logical monitors yields two entries.
  const Case cases[] = {
      {"one virtual monitor",
       {1, {Monitor("Meta-0", 1920, 1080)}, {Logical(0, 0, 1.0, 0, true, {"Meta-0"})}, 1u},
       {{"Meta-0", {0, 0, 1920, 1080}, true}},
       {"Meta-0"}},
      {"two monitors, the primary listed second, moves to the front",
       {7,
        {Monitor("Meta-0", 1920, 1080), Monitor("Meta-1", 1280, 1024)},
        {Logical(0, 0, 1.0, 0, false, {"Meta-0"}), Logical(1920, 0, 1.0, 0, true, {"Meta-1"})},
        1u},
       {{"Meta-1", {1920, 0, 3200, 1024}, true}, {"Meta-0", {0, 0, 1920, 1080}, false}},
       {"Meta-1", "Meta-0"}},
      {"three monitors keep the compositor's order behind the primary",
       {7,
        {Monitor("DP-1", 1920, 1080), Monitor("DP-2", 1920, 1080), Monitor("HDMI-1", 1920, 1080)},
        {Logical(0, 0, 1.0, 0, false, {"DP-1"}), Logical(1920, 0, 1.0, 0, false, {"DP-2"}),
         Logical(3840, 0, 1.0, 0, true, {"HDMI-1"})},
        1u},
       {{"HDMI-1", {3840, 0, 5760, 1080}, true},
        {"DP-1", {0, 0, 1920, 1080}, false},
        {"DP-2", {1920, 0, 3840, 1080}, false}},
       {"HDMI-1", "DP-1", "DP-2"}},
      {"scaled monitors in the logical layout: sizes in logical pixels",
       {3,
        {Monitor("eDP-1", 2560, 1600), Monitor("DP-1", 3840, 2160)},
        {Logical(0, 0, 1.25, 0, true, {"eDP-1"}), Logical(2048, 0, 2.0, 0, false, {"DP-1"})},
        1u},
       {{"eDP-1", {0, 0, 2048, 1280}, true}, {"DP-1", {2048, 0, 3968, 1080}, false}},
       {"eDP-1", "DP-1"}},
      {"the layout mode absent counts as logical",
       {3, {Monitor("eDP-1", 2560, 1440)}, {Logical(0, 0, 2.0, 0, true, {"eDP-1"})}, std::nullopt},
       {{"eDP-1", {0, 0, 1280, 720}, true}},
       {"eDP-1"}},
      {"the physical layout keeps the mode's pixels whatever the scale",
       {3,
        {Monitor("eDP-1", 2560, 1440), Monitor("DP-1", 1920, 1080)},
        {Logical(0, 0, 2.0, 0, true, {"eDP-1"}), Logical(2560, 0, 1.0, 0, false, {"DP-1"})},
        2u},
       {{"eDP-1", {0, 0, 2560, 1440}, true}, {"DP-1", {2560, 0, 4480, 1080}, false}},
       {"eDP-1", "DP-1"}},
      {"a quarter turn (plain and flipped) swaps width and height, a half turn does not",
       {4,
        {Monitor("DP-1", 1920, 1080), Monitor("DP-2", 1920, 1080), Monitor("DP-3", 1920, 1080)},
        {Logical(0, 0, 1.0, 1, true, {"DP-1"}), Logical(1080, 0, 1.0, 7, false, {"DP-2"}),
         Logical(2160, 0, 1.0, 2, false, {"DP-3"})},
        1u},
       {{"DP-1", {0, 0, 1080, 1920}, true},
        {"DP-2", {1080, 0, 2160, 1920}, false},
        {"DP-3", {2160, 0, 4080, 1080}, false}},
       {"DP-1", "DP-2", "DP-3"}},
      {"a secondary left of and above the primary",
       {5,
        {Monitor("DP-1", 1920, 1080), Monitor("DP-2", 1280, 720)},
        {Logical(0, 0, 1.0, 0, true, {"DP-1"}), Logical(-1280, -720, 1.0, 0, false, {"DP-2"})},
        1u},
       {{"DP-1", {0, 0, 1920, 1080}, true}, {"DP-2", {-1280, -720, 0, 0}, false}},
       {"DP-1", "DP-2"}},
      {"mirrored monitors are one entry, named and recorded by the first",
       {6,
        {Monitor("DP-1", 1920, 1080), Monitor("HDMI-1", 1920, 1080)},
        {Logical(0, 0, 1.0, 0, true, {"DP-1", "HDMI-1"})},
        1u},
       {{"DP-1", {0, 0, 1920, 1080}, true}},
       {"DP-1"}},
      {"none marked primary: the one at 0, 0 counts as primary and keeps its place",
       {8,
        {Monitor("DP-1", 1920, 1080), Monitor("DP-2", 1920, 1080)},
        {Logical(1920, 0, 1.0, 0, false, {"DP-2"}), Logical(0, 0, 1.0, 0, false, {"DP-1"})},
        1u},
       {{"DP-2", {1920, 0, 3840, 1080}, false}, {"DP-1", {0, 0, 1920, 1080}, true}},
       {"DP-2", "DP-1"}},
      {"two marked primary: the first keeps it",
       {9,
        {Monitor("DP-1", 1920, 1080), Monitor("DP-2", 1920, 1080)},
        {Logical(0, 0, 1.0, 0, false, {"DP-1"}), Logical(1920, 0, 1.0, 0, true, {"DP-2"}),
         Logical(3840, 0, 1.0, 0, true, {"DP-1"})},
        1u},
       {{"DP-2", {1920, 0, 3840, 1080}, true},
        {"DP-1", {0, 0, 1920, 1080}, false},
        {"DP-1", {3840, 0, 5760, 1080}, false}},
       {"DP-2", "DP-1", "DP-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case is converted on its own; nothing carries over between cases.
    const MutterMonitorList list = MonitorsFromDisplayState(c.state);
    ExpectMonitors(list.monitors, c.monitors);
    EXPECT_EQ(list.connectors, c.connectors);
    // One scale for each monitor, kept parallel to the monitor list.
    EXPECT_EQ(list.scales.size(), list.monitors.size());
    // The message after << is built only when the expectation fails, so front() is read only from
    // a non-empty list.
    EXPECT_TRUE(list.skipped.empty()) << list.skipped.front();
  }
}

// A reply from another process: entries that cannot be shown are left out
// with a reason, and the good ones stay.
TEST(MutterMonitors, BadEntriesAreSkippedWithAReason) {
  // A current mode with an int32-maximum width, which no monitor could have.
  MutterMonitor huge = Monitor("DP-9", 1920, 1080);
  huge.modes.back().width = std::numeric_limits<int32_t>::max();
  MutterMonitor negative = Monitor("DP-8", 1920, 1080);
  negative.modes.back().height = -1080;
  // DP-1 is usable; DP-2 has no current mode; DP-9 and DP-8 carry the broken sizes.
  const std::vector<MutterMonitor> monitors = {Monitor("DP-1", 1920, 1080), Monitor("DP-2", 1920, 1080, false),
                                               huge, negative};
  // The good entry is not marked primary, so it can only become primary once the bad one is
  // dropped.
  const MutterLogicalMonitor good = Logical(0, 0, 1.0, 0, false, {"DP-1"});
  struct Bad {
    const char* what;
    MutterLogicalMonitor logical;
    const char* reason;
  };
  // Each reason is matched as a substring of the skip message, not as the whole text.
  const Bad bad[] = {
      {"no monitors", Logical(1920, 0, 1.0, 0, true, {}), "without monitors"},
      {"unknown monitor", Logical(1920, 0, 1.0, 0, true, {"DP-7"}), "not among the monitors"},
      {"no current mode", Logical(1920, 0, 1.0, 0, true, {"DP-2"}), "no current mode"},
      {"zero scale", Logical(1920, 0, 0.0, 0, true, {"DP-1"}), "scale"},
      {"NaN scale", Logical(1920, 0, std::nan(""), 0, true, {"DP-1"}), "scale"},
      {"infinite scale", Logical(1920, 0, HUGE_VAL, 0, true, {"DP-1"}), "scale"},
      {"unknown transform", Logical(1920, 0, 1.0, 8, true, {"DP-1"}), "transform"},
      {"a mode past any monitor", Logical(1920, 0, 1.0, 0, true, {"DP-9"}), "size"},
      {"a negative mode", Logical(1920, 0, 1.0, 0, true, {"DP-8"}), "size"},
      {"a position that would overflow", Logical(std::numeric_limits<int32_t>::max(), 0, 1.0, 0, true, {"DP-1"}),
       "position"},
      {"a negative position that would overflow",
       Logical(0, std::numeric_limits<int32_t>::min(), 1.0, 0, true, {"DP-1"}), "position"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    // The bad logical monitor comes first and claims primary; the good one follows.
    const MutterMonitorList list = MonitorsFromDisplayState({1, monitors, {b.logical, good}, 1u});
    // The skipped entry's primary flag goes with it: the good one at 0, 0
    // becomes primary as on X11.
    ExpectMonitors(list.monitors, {{"DP-1", {0, 0, 1920, 1080}, true}});
    ASSERT_EQ(list.skipped.size(), 1u);
    EXPECT_NE(list.skipped[0].find(b.reason), std::string::npos) << list.skipped[0];
  }
  // An empty reply gives no monitors and no skip reasons.
  const MutterMonitorList none = MonitorsFromDisplayState({1, {}, {}, 1u});
  EXPECT_TRUE(none.monitors.empty());
  EXPECT_TRUE(none.skipped.empty());
}

}  // namespace
}  // namespace morvanta
