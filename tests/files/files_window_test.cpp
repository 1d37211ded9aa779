#include "files/files_window.h"

#include <gtest/gtest.h>

namespace morvanta {
namespace {

TEST(FilesWindowText, EntriesAndDestinations) {
  EXPECT_EQ(EntryText(Json{{"name", "Docs"}, {"dir", true}, {"size", 0}}), "\xF0\x9F\x93\x81  Docs");
  EXPECT_EQ(EntryText(Json{{"name", "a.txt"}, {"dir", false}, {"size", 1536}}), "      a.txt   (1.5 KB)");
  // Short destinations (the drive list, "/") leave the choice to the receiver.
  for (const char* folder : {"", "/", "/ab"}) EXPECT_EQ(DestinationFor(folder), "") << folder;
  EXPECT_EQ(DestinationFor("/tmp"), "/tmp");
}

TEST(FilesWindowText, ListingKeepsOnlyWellFormedEntries) {
  const Json listing = Json::parse(R"({"op":"listing","path":"/x","entries":[
    {"name":"ok","dir":true,"size":0},
    {"name":"file","dir":false,"size":12},
    {"name":7,"dir":true,"size":0},
    {"name":"nodir","size":1},
    {"name":"negative","dir":false,"size":-1},
    {"name":"fraction","dir":false,"size":1.5},
    "not an object",
    {"name":"strsize","dir":false,"size":"3"}]})");
  const Json kept = WellFormedEntries(listing);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["name"], "ok");
  EXPECT_EQ(kept[1]["name"], "file");
  EXPECT_TRUE(WellFormedEntries(Json{{"entries", "nope"}}).empty());
  Json many{{"entries", Json::array()}};
  for (int i = 0; i < 6000; ++i) many["entries"].push_back(Json{{"name", "n"}, {"dir", false}, {"size", i}});
  EXPECT_EQ(WellFormedEntries(many).size(), 5000u);
}

}  // namespace
}  // namespace morvanta
