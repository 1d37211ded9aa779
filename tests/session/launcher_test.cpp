/*
 * Checks the outgoing-connection helpers: which problem CheckOutgoing reports first for a
 * normalised partner ID and password, the command line built for a viewer process, reading the
 * view scale from a JSON config file, and the size limit on status reports.
 */
#include "session/launcher.h"

#include <gtest/gtest.h>

#include <fstream>

#include "session/password.h"

using namespace morvanta;

TEST(Launcher, ChecksInOrder) {
  struct Case {
    const char* id;
    const char* password;
    bool running;
    const char* status;  // nullptr: starts
  } cases[] = {
      {"123 456 789", "abcd-efgh-jkmn", false, nullptr},
      {"12345678", "abcd", false, "Partner ID must be 9 digits"},
      {"1234567890", "abcd", false, "Partner ID must be 9 digits"},
      {"111 222 333", "abcd", false, "That is this PC's own ID"},
      {"123456789", " - !", false, "Enter the partner's password"},
      {"123456789", "", true, "Enter the partner's password"},
      {"123456789", "abcd", true, "An outgoing session is already open"},
  };
  // Cases that break two rules show the order of the checks. A bad ID is reported before a short
  // password, and an empty password before an already running session.
  for (const auto& c : cases) {
    // Both inputs are normalised first, as the app does, so spaces in IDs and separators in
    // passwords do not matter.
    auto r = CheckOutgoing(NormalizePartnerId(c.id), "111222333", NormalizePassword(c.password), c.running);
    if (c.status) {
      ASSERT_TRUE(r) << c.id;
      EXPECT_EQ(*r, c.status);
    } else {
      EXPECT_FALSE(r) << *r;
    }
  }
  // Letters are lowered and the space and hyphen removed.
  EXPECT_EQ(NormalizePassword("ABCD EFGH-JKMN"), "abcdefghjkmn");
}

TEST(Launcher, ViewerArguments) {
  // Here view-only is on, the dark theme off and actual scale on, which gives --viewonly, --light
  // and --scale actual.
  ViewerLaunch l{"123456789", "111222333", 4242, true, false, true};
  EXPECT_EQ(ViewerArguments(l), (std::vector<std::string>{"--connect", "123456789", "--from", "111222333", "--notify",
                                                          "4242", "--viewonly", "--light", "--scale", "actual"}));
  l.viewOnly = false;
  l.darkTheme = true;
  l.scaleActual = false;
  EXPECT_EQ(ViewerArguments(l), (std::vector<std::string>{"--connect", "123456789", "--from", "111222333", "--notify",
                                                          "4242", "--dark", "--scale", "fit"}));
  // An app that runs relay-only starts relay-only viewers.
  l.forceRelay = true;
  // The relay flag is appended after the scale.
  EXPECT_EQ(ViewerArguments(l).back(), "--relay");
}

TEST(Launcher, ScaleFromConfig) {
  // The process ID in the name keeps parallel runs from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("mr_launcher_" + std::to_string(::getpid()) + ".json");
  struct Case {
    const char* content;
    bool actual;
  } cases[] = {
      {R"({"ui":{"view_mode":"actual"}})", true}, {R"({"ui":{"view_mode":"Actual"}})", false},
      {R"({"ui":{"view_mode":"fit"}})", false},   {R"({"ui":{}})", false},
      {R"({"ui":"actual"})", false},              {R"({"ui":{"view_mode":1}})", false},
      {"{damaged", false},                        {"[]", false},
  };
  // Only the lowercase string "actual" under ui.view_mode counts. Other case, other values, wrong
  // types, unparseable text and a non-object file all give false.
  for (const auto& c : cases) {
    std::ofstream(path) << c.content;
    EXPECT_EQ(ConfigSaysActualSize(path), c.actual) << c.content;
  }
  std::filesystem::remove(path);
  // A missing file also gives false.
  EXPECT_FALSE(ConfigSaysActualSize(path));
}

TEST(Launcher, StatusReportSizeLimit) {
  // 511 bytes is the largest report accepted.
  EXPECT_TRUE(AcceptStatusReport(std::string(511, 'x')));
  EXPECT_FALSE(AcceptStatusReport(std::string(512, 'x')));
}
