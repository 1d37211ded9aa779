// The --www file mapping on a real folder: what is served, and that nothing
// outside the folder ever is.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "server/static_files.h"

namespace morvanta::server {
namespace {

namespace fs = std::filesystem;

// The fixture's tree holds served files, a file with a blank in its name, a file and a folder
// beside the root, links into and out of the root, and a FIFO, so each Lookup case meets a real
// file system object.
class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "mr-www-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates the folder, so
    // each test gets its own base that TearDown removes.
    base_ = mkdtemp(pattern.data());
    www_ = base_ / "www";
    fs::create_directories(www_ / "tools" / "remote");
    fs::create_directories(www_ / "empty");
    Write(www_ / "tools" / "remote" / "version.json", R"({"version":"0.7.5"})");
    // 70000 bytes of filler; only the size and content type are checked for it, never the bytes.
    Write(www_ / "tools" / "remote" / "MorvantaRemote-0.7.5", std::string(70000, 'x'));
    Write(www_ / "a b.txt", "blank in the name");
    Write(base_ / "secret.txt", "outside");
    // The name begins with the root's own name, so a root check that compares path strings by
    // prefix would let /sibling/f.txt through.
    Write(base_ / "www-other" / "f.txt", "a sibling whose name begins like the root");
    // An absolute link that ends inside the root; the served cases expect it to give the target's
    // content.
    fs::create_symlink(www_ / "tools" / "remote" / "version.json", www_ / "latest.json");
    // These three links leave the root: to a file, to the base folder, and by a relative path to
    // the prefix-sharing sibling.
    fs::create_symlink(base_ / "secret.txt", www_ / "leak.txt");
    fs::create_symlink(base_, www_ / "up");
    fs::create_symlink("../www-other", www_ / "sibling");
    // A FIFO: opening one for reading waits for a writer, so the /pipe case would hang if Lookup
    // opened it before checking the file type.
    mkfifo((www_ / "pipe").c_str(), 0600);
    std::string error;
    // Every TEST_F below runs against this instance opened on the real folder.
    files_ = StaticFiles::Open(www_.string(), error);
    ASSERT_TRUE(files_) << error;
  }
  // remove_all on the base takes the root, the outside files and all links with it.
  void TearDown() override { fs::remove_all(base_); }

  static void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  std::string Read(StaticFile& f) {
    // The buffer is sized from the reported size and read from offset 0 with pread, so a short
    // read fails the expectation instead of returning a partial body.
    std::string out(f.size, '\0');
    EXPECT_EQ(pread(f.file.get(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }

  fs::path base_;
  fs::path www_;
  std::unique_ptr<StaticFiles> files_;
};

TEST_F(StaticFilesTest, ServesRegularFilesInside) {
  struct Case {
    const char* target;
    const char* body;
    const char* type;
  } cases[] = {
      {"/tools/remote/version.json", R"({"version":"0.7.5"})", "application/json"},
      {"/tools/remote/version.json?nocache=1", R"({"version":"0.7.5"})", "application/json"},
      {"/tools/remote/%76ersion.json", R"({"version":"0.7.5"})", "application/json"},
      {"/latest.json", R"({"version":"0.7.5"})", "application/json"},  // a link that stays inside
      {"/a%20b.txt", "blank in the name", "text/plain; charset=utf-8"},
  };
  // Each target must give 200, the exact body and the type: the query is dropped, %76 decodes to
  // 'v', and %20 to a blank.
  for (const Case& c : cases) {
    StaticFile f = files_->Lookup(c.target);
    ASSERT_EQ(f.status, 200) << c.target;
    EXPECT_EQ(Read(f), c.body) << c.target;
    EXPECT_EQ(f.contentType, c.type) << c.target;
  }
  // The name has no extension the cases above use, and the expected type for it is the generic
  // binary one.
  StaticFile exe = files_->Lookup("/tools/remote/MorvantaRemote-0.7.5");
  ASSERT_EQ(exe.status, 200);
  EXPECT_EQ(exe.size, 70000u);
  EXPECT_EQ(exe.contentType, "application/octet-stream");
}

// A refusal must also carry no open file, so the loop checks the handle as well as the status.
TEST_F(StaticFilesTest, NothingOutsideNoFoldersNoOddFiles) {
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/../secret.txt", 404},
      {"/tools/../../secret.txt", 404},
      {"/tools/remote/../version.json", 404},  // dot segments are refused even when they stay inside
      {"/./tools/remote/version.json", 404},
      {"/%2e%2e/secret.txt", 404},
      {"/%2E%2E/secret.txt", 404},
      {"/.%2e/secret.txt", 404},
      {"/tools/%2e%2e/%2e%2e/secret.txt", 404},
      {"/..%2fsecret.txt", 400},  // an encoded slash
      {"/tools%2F..%2F..%2Fsecret.txt", 400},
      {"/..%5csecret.txt", 400},  // a backslash
      {"/..\\secret.txt", 400},
      {"/secret.txt%00.json", 400},
      {"/%zz", 400},
      {"/%2", 400},
      {"/tools/remote/version.json%", 400},
      {"tools/remote/version.json", 400},
      {"", 400},
      {"http://localhost/tools/remote/version.json", 400},
      {"/leak.txt", 404},          // a link out of the folder
      {"/up/secret.txt", 404},     // through a linked folder out of it
      {"/sibling/f.txt", 404},     // a sibling whose path begins like the root's
      {"/", 404},                  // folders are never listed
      {"/tools", 404},
      {"/tools/", 404},
      {"/empty/", 404},
      {"//tools/remote/version.json", 404},
      {"/tools//remote/version.json", 404},
      {"/pipe", 404},              // not a regular file (and opening it must not block)
      {"/missing.json", 404},
      {"/" + std::string(300, 'a'), 404},
      {"/" + std::string(5000, 'a'), 404},
      {std::string(2000, '/') + "secret.txt", 404},
      {"/a" + [] {
         // Builds 400 "/.." segments after "/a", far more than the path's depth, to be refused
         // with 404.
         std::string s;
         for (int i = 0; i < 400; ++i) s += "/..";
         return s;
       }() + "/etc/passwd",
       404},
  };
  for (const Case& c : cases) {
    StaticFile f = files_->Lookup(c.target);
    EXPECT_EQ(f.status, c.status) << c.target.substr(0, 80);
    // No refused lookup may leave a valid file handle behind.
    EXPECT_FALSE(f.file.valid()) << c.target.substr(0, 80);
  }
}

TEST_F(StaticFilesTest, DecodesSegments) {
  // The query is cut off before decoding, so its bad escape %zz does not matter; %2B gives '+' and
  // %41 gives 'A'.
  auto s = DecodeTargetPath("/tools/remote/a%2Bb%41?x=%zz");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (std::vector<std::string>{"tools", "remote", "a+bA"}));
  // A fragment marker, an encoded line feed and a raw DEL byte each make decoding fail.
  EXPECT_FALSE(DecodeTargetPath("/a#frag"));
  EXPECT_FALSE(DecodeTargetPath("/a%0a"));
  EXPECT_FALSE(DecodeTargetPath("/a\x7f"));
}

TEST_F(StaticFilesTest, RootMustBeAFolder) {
  std::string error;
  // Open refuses both a regular file and a path that does not exist; the error text checked below
  // is from the second call.
  EXPECT_FALSE(StaticFiles::Open((base_ / "secret.txt").string(), error));
  EXPECT_FALSE(StaticFiles::Open((base_ / "none").string(), error));
  EXPECT_NE(error.find("is not a folder"), std::string::npos);
  // A linked root is resolved once; its files are served.
  fs::create_symlink(www_, base_ / "www-link");
  auto linked = StaticFiles::Open((base_ / "www-link").string(), error);
  ASSERT_TRUE(linked);
  // root() reports the resolved target of the link, not the link's own path.
  EXPECT_EQ(linked->root(), fs::canonical(www_).string());
  EXPECT_EQ(linked->Lookup("/tools/remote/version.json").status, 200);
}

}  // namespace
}  // namespace morvanta::server
