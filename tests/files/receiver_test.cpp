/*
 * Drives a Receiver through whole transfers and their failures. A header passed to OnFile opens a
 * transfer and is answered with a ready message giving the offset to send from. Data chunks
 * prefixed with the transfer's tid follow, and an end message starts a finishing thread that
 * checks the SHA-256 and replies with a result. The fixture wires the receiver's ports to record
 * every sent message and received path under one mutex, fixes the destination, and lets tests set
 * the free space and, in viewer mode, the requested names. WaitIdle is the point after which
 * results are read.
 */
#include "files/receiver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/hex.h"
#include "files/protocol.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace morvanta {
namespace {
namespace fs = std::filesystem;

// The lowercase hex digest that headers carry and partial file names are built from.
std::string Sha(std::string_view content) { return ToHex(*Sha256Of(content)); }

std::string ReadAll(const fs::path& p) {
  // Binary mode, so contents compare byte for byte.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A receiver writing below a temporary destination, with its replies recorded.
class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dest_ = temp_.root() / "dest";
    fs::create_directories(dest_);
    Make(/*viewer=*/false);
  }

  void Make(bool viewer) {
    // The old receiver goes first, so only one receiver at a time uses the recorded state.
    receiver_.reset();
    ReceiverPorts ports;
    // A send whose current predicate now says false is neither recorded nor delivered and reports
    // false. The check runs under the same lock as the recording, so nothing slips in between.
    ports.send = [this](const Json& m, const std::function<bool()>& current) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (current && !current()) return false;
      sent_.push_back(m);
      return true;
    };
    // Every transfer lands in dest_, whatever destination the sender asks for.
    ports.resolveDestination = [this](const std::string&) { return dest_; };
    // Only a viewer gets a requested check; a name passes when its first piece is in requested_,
    // which is read at call time.
    if (viewer) ports.requested = [this](const std::string& c) { return requested_.count(c) > 0; };
    // Read at call time, so setting free_ after Make takes effect. An unset value does not by
    // itself cause a refusal.
    ports.freeSpace = [this](const fs::path&) { return free_; };
    ports.setStatus = [](const std::string&, int) {};
    ports.received = [this](const fs::path& p) {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(p);
    };
    receiver_ = std::make_unique<Receiver>(std::move(ports));
  }

  Json Header(uint32_t tid, const std::string& rel, const std::string& content) {
    return MakeFileHeader(tid, rel, content.size(), Sha(content), "");
  }
  // Sends a whole file and waits for the result.
  Json Transfer(uint32_t tid, const std::string& rel, const std::string& content) {
    receiver_->OnFile(Header(tid, rel, content));
    // Seven-byte chunks make even short files arrive in several pieces; an empty file sends no
    // data at all.
    for (size_t at = 0; at < content.size(); at += 7) receiver_->OnData(EncodeData(tid, content.substr(at, 7)));
    receiver_->OnEnd(MakeEnd(tid));
    EXPECT_TRUE(receiver_->WaitIdle(std::chrono::seconds(10)));
    return Last();
  }
  Json Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A null Json means nothing has been sent yet.
    return sent_.empty() ? Json() : sent_.back();
  }
  // A file whose end check takes long: its partial file holds all but the
  // last byte of 64 GiB (sparse), so the finishing thread hashes for many
  // seconds. Returns the partial file's path once that thread runs.
  fs::path StartLongCheck(uint32_t tid) {
    const uint64_t huge = 64ull << 30;
    const std::string sha = Sha("not the content");
    const fs::path partial = dest_ / ("huge.bin." + sha.substr(0, 12) + ".kvxpart");
    std::ofstream(partial).close();
    fs::resize_file(partial, huge - 1);
    receiver_->OnFile(MakeFileHeader(tid, "huge.bin", huge, sha, ""));
    // The receiver resumes from the partial file's size, one byte short of the announced size, so
    // a single data byte completes it.
    EXPECT_EQ(Last(), MakeReady(tid, static_cast<int64_t>(huge - 1)));
    receiver_->OnData(EncodeData(tid, "x"));
    receiver_->OnEnd(MakeEnd(tid));
    // Idle must not be reached within 200 ms, showing that the hash is still running when the
    // helper returns.
    EXPECT_FALSE(morvanta::testing::WaitUntil(std::chrono::milliseconds(200),
                                              [&] { return receiver_->WaitIdle(std::chrono::milliseconds(0)); }))
        << "still hashing";
    return partial;
  }
  std::vector<fs::path> PartialFiles() {
    std::vector<fs::path> out;
    // The search covers the whole temporary root, so a partial file left anywhere, even outside
    // dest_, is found.
    for (auto& e : fs::recursive_directory_iterator(temp_.root()))
      if (e.path().extension() == ".kvxpart") out.push_back(e.path());
    return out;
  }

  testing::TempHome temp_;
  fs::path dest_;
  std::set<std::string> requested_;
  std::optional<uint64_t> free_;
  // Guards sent_ and received_, which the finishing threads write while the test reads them.
  std::mutex mutex_;
  std::vector<Json> sent_;
  std::vector<fs::path> received_;
  std::unique_ptr<Receiver> receiver_;
};

TEST_F(ReceiverTest, WholeFilesArriveVerifiedUnderFreeNames) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty.bin", ""}, {"dir/sub/a.txt", "hello world, a little more than seven bytes"}, {"a.txt", "x"}};
  uint32_t tid = 1;
  for (const auto& [rel, content] : files) {
    receiver_->OnFile(Header(tid, rel, content));
    EXPECT_EQ(Last(), MakeReady(tid, 0)) << rel;
    for (size_t at = 0; at < content.size(); at += 7) receiver_->OnData(EncodeData(tid, content.substr(at, 7)));
    receiver_->OnEnd(MakeEnd(tid));
    ASSERT_TRUE(receiver_->WaitIdle(std::chrono::seconds(10)));
    // The result names only the final file, not the folders above it.
    EXPECT_EQ(Last(), MakeResult(tid, true, fs::path(rel).filename().string(), "")) << rel;
    EXPECT_EQ(ReadAll(dest_ / rel), content);
    ++tid;
  }
  // The same name again lands next to the first.
  EXPECT_EQ(Transfer(tid, "a.txt", "second"), MakeResult(tid, true, "a (1).txt", ""));
  EXPECT_EQ(ReadAll(dest_ / "a (1).txt"), "second");
  EXPECT_EQ(ReadAll(dest_ / "a.txt"), "x");
  EXPECT_TRUE(PartialFiles().empty());
  // One received callback per verified file: the three first files plus the renamed one.
  EXPECT_EQ(received_.size(), 4u);
}

TEST_F(ReceiverTest, HostileNamesStayInsideTheDestination) {
  for (const std::string rel : {"../../escape.txt", "/tmp/abs.txt", "..\\..\\win.txt", "a/../../../b.txt"}) {
    // Each name is cleaned the way SafeRelativePath cleans it: dot-dot pieces vanish and a leading
    // slash turns into a folder below dest_. The same tid can serve every run because each
    // transfer finishes before the next starts.
    Transfer(7, rel, "payload");
  }
  EXPECT_FALSE(fs::exists(temp_.root() / "escape.txt"));
  EXPECT_TRUE(fs::exists(dest_ / "escape.txt"));
  EXPECT_TRUE(fs::exists(dest_ / "tmp" / "abs.txt"));
  EXPECT_TRUE(fs::exists(dest_ / "win.txt"));
  EXPECT_TRUE(fs::exists(dest_ / "a" / "b.txt"));
  // Nothing outside dest besides what the test made.
  for (auto& e : fs::directory_iterator(temp_.root())) {
    const auto name = e.path().filename().string();
    EXPECT_TRUE(name == "dest" || name == "config" || name == "data" || name == "runtime") << name;
  }
}

TEST_F(ReceiverTest, ExistingLinkBelowTheDestinationIsRefused) {
  fs::create_directories(temp_.root() / "outside");
  fs::create_directory_symlink(temp_.root() / "outside", dest_ / "link");
  receiver_->OnFile(Header(3, "link/x.txt", "data"));
  // A header whose path runs through the folder link is refused at once.
  EXPECT_EQ(Last(), MakeReady(3, kRefused));
  // Mkdir through the link creates nothing; only the outside folder's emptiness is checked.
  receiver_->OnMkdir(MakeMkdir({"link/sub"}, ""));
  EXPECT_TRUE(fs::is_empty(temp_.root() / "outside"));
  // A link at the file's own partial name is not written through either.
  std::ofstream(temp_.root() / "outside" / "target") << "keep";
  const std::string content = "new";
  // The link sits exactly at the partial name the receiver builds for this header.
  fs::create_symlink(temp_.root() / "outside" / "target", dest_ / ("f.txt." + Sha(content).substr(0, 12) + ".kvxpart"));
  receiver_->OnFile(Header(4, "f.txt", content));
  EXPECT_EQ(Last(), MakeReady(4, kRefused));
  EXPECT_EQ(ReadAll(temp_.root() / "outside" / "target"), "keep");
}

TEST_F(ReceiverTest, RefusalsAnswerMinusTwo) {
  struct Case {
    const char* what;
    Json header;
    bool viewer;
    std::optional<uint64_t> free;
  };
  const std::string sha = Sha("abc");
  // Each case fails one check. The hash must be present and 64 lowercase hex digits, a viewer
  // takes only requested names, and free space must cover the size plus kReceiveSpareBytes, so
  // spare plus 2 is one byte short for 3 bytes.
  const std::vector<Case> cases = {
      {"bad hash (upper case)", MakeFileHeader(5, "a", 3, std::string(64, 'A'), ""), false, std::nullopt},
      {"bad hash (short)", MakeFileHeader(5, "a", 3, sha.substr(1), ""), false, std::nullopt},
      {"bad hash (missing)", Json{{"op", "file"}, {"tid", 5}, {"rel", "a"}, {"size", 3}}, false, std::nullopt},
      {"not requested", MakeFileHeader(5, "other/a", 3, sha, ""), true, std::nullopt},
      {"not enough disk space", MakeFileHeader(5, "a", 3, sha, ""), false, kReceiveSpareBytes + 2},
  };
  requested_ = {"wanted"};
  for (const auto& c : cases) {
    // A fresh receiver per case, a viewer only where the case asks, so no state carries between
    // refusals.
    Make(c.viewer);
    free_ = c.free;
    receiver_->OnFile(c.header);
    EXPECT_EQ(Last(), MakeReady(5, kRefused)) << c.what;
    // A refused header leaves no current transfer, so the data that follows is dropped and creates
    // no partial file.
    EXPECT_EQ(receiver_->CurrentTid(), 0u) << c.what;
    receiver_->OnData(EncodeData(5, "abc"));
    EXPECT_TRUE(PartialFiles().empty()) << c.what;
  }
  // Just enough space, and a requested name, go through.
  free_ = kReceiveSpareBytes + 3;
  // Spare plus 3 covers the 3 bytes exactly.
  receiver_->OnFile(MakeFileHeader(6, "wanted/a", 3, sha, ""));
  EXPECT_EQ(Last(), MakeReady(6, 0));
}

TEST_F(ReceiverTest, DataForAnotherTransferOrWithoutHeaderIsDropped) {
  // Data and end before any header belong to no transfer and produce no message.
  receiver_->OnData(EncodeData(9, "early"));
  receiver_->OnEnd(MakeEnd(9));
  EXPECT_TRUE(Last().is_null()) << "nothing to answer before a header";
  const std::string content = "0123456789";
  receiver_->OnFile(Header(9, "f.bin", content));
  receiver_->OnData(EncodeData(8, "zzzzz"));  // an old attempt
  receiver_->OnData("abc");                   // shorter than a tid
  receiver_->OnData(EncodeData(9, content));
  receiver_->OnEnd(MakeEnd(8));  // not the current transfer
  // None of the stray messages produced an answer, so the last one sent is still the ready.
  EXPECT_EQ(Last(), MakeReady(9, 0));
  receiver_->OnEnd(MakeEnd(9));
  ASSERT_TRUE(receiver_->WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(Last(), MakeResult(9, true, "f.bin", ""));
  EXPECT_EQ(ReadAll(dest_ / "f.bin"), content);
}

TEST_F(ReceiverTest, MoreDataThanAnnouncedAbortsAndDeletes) {
  receiver_->OnFile(Header(2, "f.bin", "1234"));
  receiver_->OnData(EncodeData(2, "123"));
  // The fifth byte passes the announced four, so the receiver aborts at once and deletes the
  // partial file, before any end arrives.
  receiver_->OnData(EncodeData(2, "45"));
  EXPECT_EQ(Last(), MakeSizeExceeded(2));
  EXPECT_FALSE(Last().contains("name"));
  EXPECT_TRUE(PartialFiles().empty());
  receiver_->OnEnd(MakeEnd(2));
  ASSERT_TRUE(receiver_->WaitIdle(std::chrono::seconds(10)));
  // The later end finds no transfer, so no result follows the size-exceeded reply.
  EXPECT_EQ(Last(), MakeSizeExceeded(2)) << "no result after the abort";
  EXPECT_FALSE(fs::exists(dest_ / "f.bin"));
}

TEST_F(ReceiverTest, ResumesFromThePartialFileAndStartsOverWhenItIsTooLarge) {
  const std::string content = "The quick brown fox jumps over the lazy dog";
  receiver_->OnFile(Header(1, "r.txt", content));
  receiver_->OnData(EncodeData(1, content.substr(0, 20)));
  // The connection drops; the next attempt announces the same file.
  receiver_->OnFile(Header(2, "r.txt", content));
  // The new header, under a new tid, gets the 20 bytes already in the partial file as its offset,
  // so only the rest is sent.
  EXPECT_EQ(Last(), MakeReady(2, 20));
  // Data still tagged with the old tid is dropped.
  receiver_->OnData(EncodeData(1, "stale"));
  receiver_->OnData(EncodeData(2, content.substr(20)));
  receiver_->OnEnd(MakeEnd(2));
  ASSERT_TRUE(receiver_->WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(Last(), MakeResult(2, true, "r.txt", ""));
  EXPECT_EQ(ReadAll(dest_ / "r.txt"), content);

  const std::string small = "tiny";
  // A partial file larger than the announced size cannot be a prefix of the file, so the receiver
  // starts again from 0 and the stale bytes do not survive.
  std::ofstream(dest_ / ("s.txt." + Sha(small).substr(0, 12) + ".kvxpart")) << "far more than four bytes";
  receiver_->OnFile(Header(3, "s.txt", small));
  EXPECT_EQ(Last(), MakeReady(3, 0));
  receiver_->OnData(EncodeData(3, small));
  receiver_->OnEnd(MakeEnd(3));
  ASSERT_TRUE(receiver_->WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(ReadAll(dest_ / "s.txt"), small);
}

TEST_F(ReceiverTest, WrongContentFailsAndDeletesThePartialFile) {
  const std::string content = "expected";
  receiver_->OnFile(Header(4, "h.txt", content));
  receiver_->OnData(EncodeData(4, "EXPECTED"));
  receiver_->OnEnd(MakeEnd(4));
  ASSERT_TRUE(receiver_->WaitIdle(std::chrono::seconds(10)));
  // A wrong hash fails with the mismatch error, and neither the target nor the partial file is
  // kept.
  EXPECT_EQ(Last(), MakeResult(4, false, "h.txt", "sha256 mismatch"));
  EXPECT_FALSE(fs::exists(dest_ / "h.txt"));
  EXPECT_TRUE(PartialFiles().empty());
  // Too little data fails the same way.
  receiver_->OnFile(Header(5, "h.txt", content));
  receiver_->OnData(EncodeData(5, "exp"));
  receiver_->OnEnd(MakeEnd(5));
  ASSERT_TRUE(receiver_->WaitIdle(std::chrono::seconds(10)));
  // For the short transfer only ok is checked; the default true makes a missing field fail the
  // test.
  EXPECT_EQ(GetBool(Last(), "ok", true), false);
  // Failed transfers never reach the received callback.
  EXPECT_TRUE(received_.empty());
}

TEST_F(ReceiverTest, SessionEndDeletesPartialFiles) {
  receiver_->OnFile(Header(1, "a/one.bin", "0123456789"));
  receiver_->OnData(EncodeData(1, "01234"));
  receiver_->OnFile(Header(2, "two.bin", "abcdef"));
  receiver_->OnData(EncodeData(2, "abc"));
  // Opening the second file left the first file's partial in place.
  EXPECT_EQ(PartialFiles().size(), 2u);
  receiver_->DropSession();
  EXPECT_TRUE(PartialFiles().empty());
  // The session's transfers are gone, so late data writes nothing.
  receiver_->OnData(EncodeData(2, "def"));
  EXPECT_TRUE(PartialFiles().empty());
}

TEST_F(ReceiverTest, MkdirCreatesSafeFoldersAndOnlyRequestedOnesInTheViewer) {
  // Folder names are cleaned like file paths: "../up" becomes up and "/abs/x" becomes abs/x, both
  // below dest_.
  receiver_->OnMkdir(MakeMkdir({"top", "top/sub", "../up", "/abs/x"}, ""));
  EXPECT_TRUE(fs::is_directory(dest_ / "top" / "sub"));
  EXPECT_TRUE(fs::is_directory(dest_ / "up"));
  EXPECT_TRUE(fs::is_directory(dest_ / "abs" / "x"));
  EXPECT_FALSE(fs::exists(temp_.root() / "up"));
  Make(/*viewer=*/true);
  requested_ = {"asked"};
  // "asked/a" is made because its first piece is requested, "pushed/b" is not.
  receiver_->OnMkdir(MakeMkdir({"asked/a", "pushed/b"}, ""));
  EXPECT_TRUE(fs::is_directory(dest_ / "asked" / "a"));
  EXPECT_FALSE(fs::exists(dest_ / "pushed"));
}

// The receiver's finishing threads do not outlive it: one hashing a large
// file stops at its next block and is joined when the receiver goes (it used
// to be detached and left after a 5 s wait, then used the freed receiver).
TEST_F(ReceiverTest, GoingAwayStopsAndJoinsALongCheck) {
  StartLongCheck(1);
  const auto start = std::chrono::steady_clock::now();
  // Destroying the receiver must stop the 64 GiB hash and join its thread well within 2 s.
  receiver_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(GetString(Last(), "op"), "ready") << "no result once stopped";
}

// A file still being checked when its session ends is abandoned: no result
// goes out (the next session's partner would get it), and the receiver serves
// the next session.
TEST_F(ReceiverTest, SessionEndAbandonsTheCheckOfItsFile) {
  const fs::path partial = StartLongCheck(1);
  // Ending the session stops the hash, sends no result and deletes the partial file.
  receiver_->DropSession();
  EXPECT_TRUE(receiver_->WaitIdle(std::chrono::seconds(2)));
  EXPECT_EQ(GetString(Last(), "op"), "ready") << "no result for the ended session";
  EXPECT_FALSE(fs::exists(partial));
  // The same receiver then completes a new transfer as usual.
  EXPECT_EQ(Transfer(2, "next.txt", "next session"), MakeResult(2, true, "next.txt", ""));
  EXPECT_TRUE(PartialFiles().empty());
}

}  // namespace
}  // namespace morvanta
