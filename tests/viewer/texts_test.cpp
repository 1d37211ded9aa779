/*
 * Tests the pure text helpers behind the viewer's title and monitor menu. FormatViewerTitle joins
 * the session facts and one second of figures into a title capped at 255 characters.
 * TakeTitleSecond reads the shared counters into per-second averages and zeroes them. TitleLogLine
 * turns that second into a log line, or an empty string when no frames arrived. MonitorMenuItems
 * builds the monitor entries from the host's JSON list, and NextMonitor picks the wrap-around
 * successor.
 */
#include <gtest/gtest.h>

#include <string>

#include "viewer/monitor_menu.h"
#include "viewer/title.h"

namespace morvanta {
namespace {

TEST(TitleTest, FormatsTheVitalSignsAndFlags) {
  TitleFacts facts;
  facts.targetId = "123456789";
  facts.width = 1920;
  facts.height = 1080;
  facts.pathStatus = "DIRECT";
  // Mbps is shown with two decimals, so 4.5678 appears as 4.57.
  TitleSecond second{60, 12, 4.5678, 0};
  struct Case {
    const char* name;
    bool viewOnly;
    const char* code;
    bool verified;
    const char* problem;
    const char* tail;
  };
  // An unverified session shows "verifying..." in place of the code. View only comes before the
  // code, and the host problem comes last.
  const Case cases[] = {
      {"before verification", false, "", false, "", " | verifying..."},
      {"verified", false, "042137", true, "", " | code 042137"},
      {"view only with a host problem", true, "042137", true, "no capture", " | VIEW ONLY | code 042137 | HOST: no capture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    facts.viewOnly = c.viewOnly;
    facts.safetyCode = c.code;
    facts.verified = c.verified;
    facts.hostProblem = c.problem;
    EXPECT_EQ(std::string("Morvanta Remote - 123456789 - 1920x1080 | 60 fps | 12 ms | 4.57 Mbps | DIRECT") + c.tail,
              FormatViewerTitle(facts, second));
  }
  // With no second of figures the numbers fall back to zeros, such as 0x0 and 0.00 Mbps.
  TitleFacts none;
  none.targetId = "123456789";
  none.pathStatus = "connecting";
  EXPECT_EQ("Morvanta Remote - 123456789 - 0x0 | 0 fps | 0 ms | 0.00 Mbps | connecting | verifying...",
            FormatViewerTitle(none, {}));
}

TEST(TitleTest, ALongHostProblemIsCutAt255) {
  TitleFacts facts;
  facts.targetId = "123456789";
  facts.pathStatus = "RELAY";
  facts.verified = true;
  facts.safetyCode = "111111";
  facts.hostProblem = std::string(300, 'x');
  const std::string title = FormatViewerTitle(facts, {});
  EXPECT_EQ(255u, title.size());
  EXPECT_NE(std::string::npos, title.find(" | code 111111 | HOST: xxx"));
  // Flags beyond the cut are dropped entirely.
  facts.viewOnly = true;
  facts.verified = false;
  // "Morvanta Remote - " plus 250 nines is already 268 characters, so the cut falls before every
  // flag.
  facts.targetId = std::string(250, '9');
  const std::string full = FormatViewerTitle(facts, {});
  EXPECT_EQ(255u, full.size());
  EXPECT_EQ(std::string::npos, full.find("HOST"));
}

TEST(TitleTest, OneSecondOfCountersAndTheLogLine) {
  ViewerCounters counters;
  counters.frames = 50;
  counters.bytes = 1250000;
  counters.latencySum = 50 * 18500;
  counters.latencyCount = 50;
  counters.decodeMicros = 50 * 2345;
  // Averages per frame: 1,250,000 bytes × 8 = 10.0 Mbps, and 925,000 µs / 50 = 18,500 µs, shown as
  // 18 ms after truncation.
  TitleSecond second = TakeTitleSecond(counters);
  EXPECT_EQ(50, second.frames);
  EXPECT_EQ(18, second.latencyMs);
  EXPECT_DOUBLE_EQ(10.0, second.mbps);
  // Taking the second resets the counters, so the next second starts from zero.
  EXPECT_EQ(0, counters.frames.load());
  EXPECT_EQ(0, counters.bytes.load());
  EXPECT_EQ(0, counters.latencyCount.load());
  EXPECT_EQ(0, counters.decodeMicros.load());
  EXPECT_EQ("[viewer] T | dec 2.345 ms", TitleLogLine("T", second));
  // Decode time is averaged per frame: 1000 µs / 3 frames = 333.333 µs, shown as 0.333333 ms.
  second.decodeMicros = 1000;
  second.frames = 3;
  EXPECT_EQ("[viewer] T | dec 0.333333 ms", TitleLogLine("T", second));
  EXPECT_EQ("", TitleLogLine("T", TakeTitleSecond(counters))) << "no line without frames";
}

TEST(MonitorMenuTest, EntriesCheckAndHint) {
  Json list = Json::parse(R"([{"i":0,"name":"L","x":0,"y":0,"w":1920,"h":1080,"primary":true},
                              {"i":1,"name":"R","x":1920,"y":0,"w":1280,"h":1024,"primary":false}])");
  // Each monitor gets one entry with command 0x500 plus its index, checked where it matches the
  // current index 1. A separator and a disabled hint follow.
  auto items = MonitorMenuItems(list, 1);
  ASSERT_EQ(4u, items.size());
  EXPECT_EQ("Monitor 1  (1920x1080)  primary", items[0].text);
  EXPECT_EQ(0x500, items[0].command);
  EXPECT_FALSE(items[0].checked);
  EXPECT_EQ("Monitor 2  (1280x1024)", items[1].text);
  EXPECT_EQ(0x501, items[1].command);
  EXPECT_TRUE(items[1].checked);
  EXPECT_TRUE(items[2].separator);
  EXPECT_EQ("Next monitor: Ctrl+Alt+M", items[3].text);
  EXPECT_FALSE(items[3].enabled);

  // An empty list gives a disabled placeholder, the separator and the hint: three items.
  auto waiting = MonitorMenuItems(Json::array(), 0);
  ASSERT_EQ(3u, waiting.size());
  EXPECT_EQ("(waiting for host)", waiting[0].text);
  EXPECT_FALSE(waiting[0].enabled);
  EXPECT_EQ("Next monitor: Ctrl+Alt+M", waiting[2].text);

  // Entries without sizes or with a non-boolean primary do not break the menu.
  auto odd = MonitorMenuItems(Json::parse(R"([{"primary":"yes"}, 7])"), 0);
  EXPECT_EQ("Monitor 1  (0x0)", odd[0].text);
  EXPECT_EQ("Monitor 2  (0x0)", odd[1].text);
}

TEST(MonitorMenuTest, NextMonitorWrapsAndNeedsTwo) {
  // The successor wraps from the last index to 0. Fewer than two monitors gives -1, and a current
  // of -1 moves to 0.
  EXPECT_EQ(0, NextMonitor(1, 2));
  EXPECT_EQ(1, NextMonitor(0, 2));
  EXPECT_EQ(-1, NextMonitor(0, 1));
  EXPECT_EQ(-1, NextMonitor(0, 0));
  EXPECT_EQ(0, NextMonitor(-1, 3));
}

}  // namespace
}  // namespace morvanta
