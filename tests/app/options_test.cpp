/*
 * Drives ParseCommandLine through a table of argument lists and compares every field of the
 * resulting LaunchSettings, plus the ok flag, the first unknown option and the notify-invalid
 * flag. A second part checks restartArguments, a UTF-16 record of the accepted options, each
 * written as a space and a quoted word, with --updated and consumed values left out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options.h"

namespace morvanta {
namespace {

// Designated initializers in the table must name fields in this declaration order, so where a new
// field goes here decides where cases may set it.
struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  // Expected outcome.
  bool ok = true;
  std::string unknown = {};
  std::string targetId = {};
  std::string fromId = {};
  // Stays 0 when --notify is missing or invalid; only notifyInvalid tells those cases apart from a
  // real 0.
  uint64_t notify = 0;
  bool notifyInvalid = false;
  bool relay = false;
  bool viewOnly = false;
  // Dark is the expected theme when neither --light nor --dark is given.
  bool dark = true;
  bool actual = false;
  bool updated = false;
};

TEST(ParseCommandLine, OptionTable) {
  // Value options take the next word whatever it looks like, so --connect --relay sets the target
  // to "--relay" and leaves relay off. --scale matches only the lowercase word actual. --notify
  // accepts up to 18446744073709551615 and rejects 18446744073709551616 as overflow.
  const std::vector<OptionCase> cases = {
      {.name = "no arguments: app", .args = {}},
      {.name = "--host is ignored", .args = {"--host"}},
      {.name = "--connect sets the partner", .args = {"--connect", "123456789"}, .targetId = "123456789"},
      {.name = "--id is --connect", .args = {"--id", "123456789"}, .targetId = "123456789"},
      {.name = "--connect last: empty value", .args = {"--host", "--connect"}},
      {.name = "value words are taken as values",
       .args = {"--connect", "--relay"},
       .targetId = "--relay"},
      {.name = "the viewer command line",
       .args = {"--connect", "123456789", "--from", "987654321", "--notify", "4242", "--viewonly", "--light",
                "--scale", "actual"},
       .targetId = "123456789",
       .fromId = "987654321",
       .notify = 4242,
       .viewOnly = true,
       .dark = false,
       .actual = true},
      {.name = "--relay", .args = {"--relay"}, .relay = true},
      {.name = "last theme wins", .args = {"--light", "--dark"}},
      {.name = "--scale fit", .args = {"--scale", "fit"}},
      {.name = "--scale ACTUAL", .args = {"--scale", "ACTUAL"}},
      {.name = "--scale without value", .args = {"--scale"}},
      {.name = "--updated", .args = {"--updated"}, .updated = true},
      {.name = "capital C is unknown", .args = {"--Connect", "123456789"}, .ok = false, .unknown = "--Connect"},
      {.name = "a bare value is unknown", .args = {"123456789"}, .ok = false, .unknown = "123456789"},
      {.name = "single dash is unknown", .args = {"-connect"}, .ok = false, .unknown = "-connect"},
      {.name = "unknown after good options",
       .args = {"--relay", "--bogus", "--viewonly"},
       .ok = false,
       .unknown = "--bogus",
       .relay = true},
      {.name = "--notify largest value", .args = {"--notify", "18446744073709551615"}, .notify = UINT64_MAX},
      {.name = "--notify out of range", .args = {"--notify", "18446744073709551616"}, .notifyInvalid = true},
      {.name = "--notify not a number", .args = {"--notify", "12abc"}, .notifyInvalid = true},
      {.name = "--notify negative", .args = {"--notify", "-1"}, .notifyInvalid = true},
      {.name = "--notify without value", .args = {"--notify"}, .notifyInvalid = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedCommandLine p = ParseCommandLine(c.args);
    EXPECT_EQ(p.ok, c.ok);
    EXPECT_EQ(p.unknownOption, c.unknown);
    if (!c.ok) {
      // Options before the unknown one were applied; nothing else matters.
      EXPECT_EQ(p.settings.forceRelay, c.relay);
      continue;
    }
    const LaunchSettings& s = p.settings;
    EXPECT_EQ(s.targetId, c.targetId);
    EXPECT_EQ(s.fromId, c.fromId);
    EXPECT_EQ(s.notifyWindow, c.notify);
    EXPECT_EQ(p.notifyInvalid, c.notifyInvalid);
    EXPECT_EQ(s.forceRelay, c.relay);
    EXPECT_EQ(s.viewOnly, c.viewOnly);
    EXPECT_EQ(s.darkTheme, c.dark);
    EXPECT_EQ(s.actualSize, c.actual);
    EXPECT_EQ(s.updated, c.updated);
  }
}

// --updated is dropped wherever it appears. In the third case "actual" belongs to --scale and is
// not recorded, while --scale itself and --host are.
TEST(ParseCommandLine, RestartArguments) {
  struct Case {
    std::vector<std::string> args;
    std::u16string expected;
  } cases[] = {
      {{"--dark", "--relay"}, u" \"--dark\" \"--relay\""},
      {{"--updated", "--light", "--updated"}, u" \"--light\""},
      // Values a value option consumes are not recorded.
      {{"--scale", "actual", "--host"}, u" \"--scale\" \"--host\""},
      {{}, u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCommandLine(c.args).settings.restartArguments, c.expected);
  }
}

TEST(ParseCommandLine, RestartArgumentsAreUtf16) {
  // Only an unknown option can carry non-ASCII text into the record.
  ParsedCommandLine unknown = ParseCommandLine({"--\xc3\xa9t\xc3\xa9"});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.settings.restartArguments, u" \"--\u00e9t\u00e9\"");
}

}  // namespace
}  // namespace morvanta
