/*
 * Tests the path and protocol helpers of the file transfer: cleaning sender-supplied relative
 * paths, formatting sizes, joining and splitting display paths, and picking free names. It also
 * covers checking and resolving receive destinations, reading the XDG user-dirs file, listing
 * folders, and reading protocol fields defensively. HomeFixture points HOME at a fresh folder with
 * the six usual user folders, so helpers that look up user folders see only what each test
 * creates. The free-standing tests need no home and call the helpers directly on tables of inputs.
 */
#include "files/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "files/protocol.h"
#include "support/temp_home.h"

namespace morvanta {
namespace {
namespace fs = std::filesystem;

// A fresh home folder with the usual XDG user folders.
class HomeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is replaced for the whole process; TearDown puts the old value back.
    const char* old = getenv("HOME");
    if (old) oldHome_ = old;
    home_ = temp_.root() / "home";
    fs::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    // With no user-dirs file, these English names are what the helpers fall back to, as the Music
    // case below shows.
    for (const char* d : {"Desktop", "Documents", "Pictures", "Videos", "Music", "Downloads"})
      fs::create_directories(home_ / d);
  }
  void TearDown() override {
    if (!oldHome_.empty()) setenv("HOME", oldHome_.c_str(), 1);
  }
  void Touch(const fs::path& p, size_t size = 0) {
    // Parent folders are made first so a nested path can be touched in one call; the file gets
    // size bytes of 'x'.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(size, 'x');
  }

  testing::TempHome temp_;
  fs::path home_;
  std::string oldHome_;
};

TEST(SafeRelativePath, KeepsEverythingBelowTheDestination) {
  struct Case {
    std::string in, out;
  };
  const std::string piece300(300, 'a');
  // Every piece is cleaned on its own. Dot-dot, dot and empty pieces vanish, both slash kinds
  // separate pieces, and control bytes and the characters < > : " | * ? are removed. Leading
  // spaces and trailing dots or spaces are trimmed, and a piece left empty is dropped. Windows
  // device names get a leading underscore, bare or with an extension and in any case; COM10 and
  // CONSOLE are not device names. A result with no pieces at all becomes "file".
  const std::vector<Case> cases = {
      {"../../etc/passwd", "etc/passwd"},
      {"../../Windows/System32/x.dll", "Windows/System32/x.dll"},
      {"/etc/passwd", "etc/passwd"},
      {"//server/share/x", "server/share/x"},
      {"C:\\Windows\\win.ini", "C/Windows/win.ini"},
      {"a\\..\\..\\b/../c", "a/b/c"},
      {"a/./b", "a/b"},
      {std::string("a\0b/c", 5), "ab/c"},
      {"a\x01\x1f/b\nc", "a/bc"},
      {"a/CON.txt", "a/_CON.txt"},
      {"a/con", "a/_con"},
      {"nul.tar.gz", "_nul.tar.gz"},
      {"LPT9", "_LPT9"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"folder. /name:?.txt", "folder/name.txt"},
      {"x<>|\"*", "x"},
      {"  lead/trail...  ", "lead/trail"},
      {". . ./..../x", "x"},
      {"", "file"},
      {"///", "file"},
      {"\\\\", "file"},
      {"..", "file"},
      {"d/" + piece300, "d/" + std::string(200, 'a')},
      // Cut at 200 bytes and without its trailing spaces, a piece may come
      // down to a device name: it keeps the mark.
      {"CON" + std::string(196, ' ') + "\xC3\xA9\xC3\xA9/x", "_CON/x"},
      {"aux" + std::string(197, ' ') + "\xC3\xA9", "_aux"},
      {"Prüfung/日本語.txt", "Prüfung/日本語.txt"},
      // Overlong and invalid UTF-8 never turn into separators or dots.
      {"\xc0\xaf\xc0\xae\xc0\xae/x", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd/x"},
      {"a\xff/b", "a\xef\xbf\xbd/b"},
  };
  // A piece longer than 200 bytes is cut to 200, so the 300 a's keep 200. Bad UTF-8 is replaced
  // rather than passed through, each bad sequence by one three-byte sequence, so the six overlong
  // bytes become nine.
  for (const auto& c : cases) EXPECT_EQ(SafeRelativePath(c.in), c.out) << "input: " << c.in;
}

TEST(SafeRelativePath, LongNonAsciiPiecesFitALinuxName) {
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "日";  // 3 bytes each
  // 450 bytes of three-byte characters plus ".txt" must be cut to at most 200 bytes on a character
  // boundary, so the output is a multiple of three bytes.
  const std::string out = SafeRelativePath(wide + ".txt");
  EXPECT_LE(out.size(), 200u);
  EXPECT_EQ(out.size() % 3, 0u) << "cut inside a character";
  // 199 a's plus a four-byte character come to 203 bytes, past the limit. The character is dropped
  // whole rather than split, and the b after it goes too, leaving 199 bytes.
  EXPECT_EQ(SafeRelativePath(std::string(199, 'a') + "\xF0\x9F\x98\x80" + "b").size(), 199u);
}

TEST(FormatSize, Boundaries) {
  // Sizes below 1024 bytes print as whole bytes; KB and MB get one decimal and GB two. A unit
  // lasts until the next one is reached, so 1048575 bytes round up to 1024.0 KB, and UINT64_MAX
  // over 2^30 rounds to 17179869184.00 GB.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 B"},           {1023, "1023 B"},        {1024, "1.0 KB"},
      {1536, "1.5 KB"},     {1048575, "1024.0 KB"},  {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"}, {UINT64_MAX, "17179869184.00 GB"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(FormatSize(n), text) << n;
}

TEST(PathNavigation, JoinAndParent) {
  // An empty base stands for the drive list, so the name comes back as given; a trailing slash on
  // the base is not doubled.
  const std::vector<std::tuple<std::string, std::string, std::string>> joins = {
      {"", "/", "/"}, {"", "/home/u", "/home/u"}, {"/", "etc", "/etc"}, {"/home/u", "a b", "/home/u/a b"},
      {"/home/u/", "x", "/home/u/x"}};
  for (const auto& [base, name, out] : joins) EXPECT_EQ(JoinPath(base, name), out);
  // Trailing slashes are ignored. The root, the empty path and a path without a slash all have the
  // empty string, the drive list, as their parent.
  const std::vector<std::pair<std::string, std::string>> parents = {
      {"", ""}, {"/", ""}, {"/home", "/"}, {"/home/", "/"}, {"/home/u/", "/home"}, {"/home/u//", "/home"},
      {"/a/b/c", "/a/b"}, {"relative", ""}};
  for (const auto& [path, parent] : parents) EXPECT_EQ(ParentPath(path), parent) << path;
  // The root is its own last component; FirstComponent splits on either slash kind.
  EXPECT_EQ(LastComponent("/home/u/pics/"), "pics");
  EXPECT_EQ(LastComponent("/"), "/");
  EXPECT_EQ(LastComponent("name"), "name");
  EXPECT_EQ(FirstComponent("a\\b/c"), "a");
}

TEST_F(HomeFixture, UniquePathAvoidsEveryExistingName) {
  const fs::path dir = home_ / "d.x";
  Touch(dir / "report.pdf");
  EXPECT_EQ(UniquePath(dir / "free.pdf"), dir / "free.pdf");
  // A taken name gets " (n)" before its extension, with n the lowest number not yet in use.
  EXPECT_EQ(UniquePath(dir / "report.pdf"), dir / "report (1).pdf");
  Touch(dir / "report (1).pdf");
  EXPECT_EQ(UniquePath(dir / "report.pdf"), dir / "report (2).pdf");
  Touch(dir / "README");
  EXPECT_EQ(UniquePath(dir / "README"), dir / "README (1)") << "the only dot lies in the folder name";
  // A dangling link is something that exists.
  fs::create_symlink(home_ / "nowhere", dir / "dangling");
  EXPECT_EQ(UniquePath(dir / "dangling"), dir / "dangling (1)");
}

TEST_F(HomeFixture, AllowedDestinationsResolveLinksAndDotDot) {
  const fs::path docs = home_ / "Documents";
  fs::create_directories(docs / "sub");
  fs::create_directories(home_ / "secret");
  // Three links: one from Documents out to a folder that is not a user folder, one from Downloads
  // to /etc, and one from Desktop into Documents.
  fs::create_symlink(home_ / "secret", docs / "escape");
  fs::create_symlink("/etc", home_ / "Downloads" / "etc");
  fs::create_symlink(docs / "sub", home_ / "Desktop" / "inside");
  struct Case {
    fs::path path;
    bool allowed;
  };
  // Only existing folders at or below a user folder pass, judged after links and dot-dot are
  // resolved. The inside link passes; escaping links and climbs fail, as do the home folder
  // itself, a missing folder, a name that merely starts like a user folder, and the empty path.
  const std::vector<Case> cases = {
      {docs, true},
      {docs / "sub", true},
      {home_ / "Downloads", true},
      {home_ / "Desktop" / "inside", true},  // a link that stays inside
      {docs / "escape", false},
      {docs / "escape" / ".", false},
      {docs / ".." / "secret", false},
      {docs / "sub" / ".." / ".." / "secret", false},
      {home_ / "Downloads" / "etc", false},
      {home_, false},
      {home_ / "secret", false},
      {"/etc", false},
      {"/", false},
      {docs / "missing", false},
      {home_ / "Documentsx", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAllowedDestination(c.path), c.allowed) << c.path;
  // The app never writes through a link, even one that stays inside.
  EXPECT_EQ(ResolveHostDestination((home_ / "Desktop" / "inside").string()), DefaultReceiveFolder());
  EXPECT_EQ(ResolveHostDestination((docs / "sub").string()), docs / "sub");
  // Anything not allowed falls back to the default receive folder. The empty path does too, and
  // with no user-dirs file that folder lies below Desktop.
  EXPECT_EQ(ResolveHostDestination("/etc"), DefaultReceiveFolder());
  EXPECT_EQ(ResolveHostDestination(""), home_ / "Desktop" / "Morvanta Remote");
}

TEST_F(HomeFixture, UserDirsFileNamesTheFolders) {
  fs::create_directories(temp_.root() / "config");
  // $HOME is replaced by the home folder, an absolute path is kept as written and the comment line
  // is skipped. A folder without an entry falls back to its usual name below home.
  std::ofstream(temp_.root() / "config" / "user-dirs.dirs")
      << "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOWNLOAD_DIR=\"/srv/dl\"\n";
  EXPECT_EQ(UserFolderPath(UserFolder::Desktop), home_ / "Schreibtisch");
  EXPECT_EQ(UserFolderPath(UserFolder::Downloads), fs::path("/srv/dl"));
  EXPECT_EQ(UserFolderPath(UserFolder::Music), home_ / "Music");
  // The default receive folder follows the renamed Desktop.
  EXPECT_EQ(DefaultReceiveFolder(), home_ / "Schreibtisch" / "Morvanta Remote");
}

TEST_F(HomeFixture, ListFolderHidesDotNamesAndSortsFoldersFirst) {
  const fs::path dir = home_ / "list";
  Touch(dir / "b.txt", 3);
  Touch(dir / "A.txt", 5);
  Touch(dir / ".hidden");
  fs::create_directories(dir / "zeta");
  fs::create_directories(dir / "Alpha");
  fs::create_directories(dir / ".git");
  // A link to a file is listed as a file under its own name.
  fs::create_symlink(dir / "b.txt", dir / "link");
  const Json list = ListFolder(dir.string());
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e["name"]);
  // Dot names are hidden, folders and files alike. Folders come before files, and each group is
  // sorted by name.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "zeta", "A.txt", "b.txt", "link"}));
  EXPECT_EQ(list[2]["size"], 5);
  EXPECT_EQ(list[0]["dir"], true);
  // A missing folder gives an empty array rather than an error.
  EXPECT_EQ(ListFolder((home_ / "missing").string()), Json::array());

  // The empty path lists the drives: the root with dir true and size 0, then the home folder by
  // its full path.
  const Json drives = ListFolder("");
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0], (Json{{"name", "/"}, {"dir", true}, {"size", 0}}));
  EXPECT_EQ(drives[1]["name"], home_.string());
}

TEST_F(HomeFixture, ListFolderStopsAt5000Entries) {
  const fs::path dir = home_ / "many";
  fs::create_directories(dir);
  for (int i = 0; i < 6000; ++i) {
    char name[16];
    // Every tenth entry is a folder, 600 in all, and the rest are empty files, so the listing
    // holds more folders than a careless cut would keep in order.
    std::snprintf(name, sizeof name, "%c%d", i % 10 == 0 ? 'd' : 'f', i);
    if (i % 10 == 0)
      fs::create_directory(dir / name);
    else
      std::ofstream(dir / name);
  }
  const Json list = ListFolder(dir.string());
  ASSERT_EQ(list.size(), kMaxListingEntries);
  bool seenFile = false;
  // Once a file appears, no folder may follow; the 5000 cap keeps the folders-first order.
  for (const auto& e : list) {
    if (!e["dir"].get<bool>()) seenFile = true;
    EXPECT_FALSE(seenFile && e["dir"].get<bool>()) << "a folder after a file";
  }
}

TEST(FilesProtocol, ReadsFieldsDefensively) {
  // Any op that is not a known string reads as Other, including a non-string op and a message that
  // is not an object.
  EXPECT_EQ(OpOf(Json{{"op", "file"}}), FilesOp::File);
  EXPECT_EQ(OpOf(Json{{"op", 3}}), FilesOp::Other);
  EXPECT_EQ(OpOf(Json::array()), FilesOp::Other);
  // Only whole numbers from 0 to 2^32-1 are taken. Anything out of range, negative, textual or
  // fractional reads as 0, so 4294967296 gives 0 rather than wrapping.
  const std::vector<std::pair<Json, uint32_t>> tids = {
      {Json{{"tid", 7}}, 7u},       {Json{{"tid", 4294967295ull}}, 4294967295u},
      {Json{{"tid", 4294967296ull}}, 0u}, {Json{{"tid", -1}}, 0u}, {Json{{"tid", "7"}}, 0u}, {Json{{"tid", 1.5}}, 0u}};
  for (const auto& [m, tid] : tids) EXPECT_EQ(GetU32(m, "tid"), tid) << m.dump();
  EXPECT_EQ(ReadFileHeader(Json{{"size", -5}}).size, 0u);

  Json many{{"rels", Json::array()}};
  // One name over kMaxMkdirEntries rejects the whole list, not just the extra name. Within the
  // limit, non-string names are skipped.
  for (size_t i = 0; i <= kMaxMkdirEntries; ++i) many["rels"].push_back("x");
  EXPECT_TRUE(ReadMkdirRels(many).empty());
  EXPECT_EQ(ReadMkdirRels(Json{{"rels", {"a", 1, "b"}}}), (std::vector<std::string>{"a", "b"}));

  EXPECT_TRUE(IsSha256Hex(std::string(64, 'a')));
  EXPECT_FALSE(IsSha256Hex(std::string(64, 'A')));
  EXPECT_FALSE(IsSha256Hex(std::string(63, 'a')));
  EXPECT_FALSE(IsSha256Hex(std::string(63, 'a') + "g"));

  // The tid goes first as four little-endian bytes, so 0x80000102 starts 02 01 00 80, and the
  // payload follows.
  const std::string data = EncodeData(0x80000102u, "xyz");
  EXPECT_EQ(data.substr(0, 4), std::string("\x02\x01\x00\x80", 4));
  auto decoded = DecodeData(data);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->tid, 0x80000102u);
  EXPECT_EQ(decoded->payload, "xyz");
  // Fewer than four bytes cannot hold a tid and fail; exactly four bytes give an empty payload.
  EXPECT_FALSE(DecodeData("abc"));
  EXPECT_TRUE(DecodeData("abcd")->payload.empty());
}

}  // namespace
}  // namespace morvanta
