/*
 * Tests SwapAndRestart and Updater against FakeSystem, which holds files as a map from path to
 * contents, logs each operation as a readable step and fails chosen operations with EACCES by
 * their index in the sequence. The swap tests check the order of steps and that every failure is
 * undone into a runnable executable. UpdaterTest replaces the UI thread, timers and check thread
 * with queues the test drains by hand, so scheduling, idle detection and the install after a
 * verified download are stepped one call at a time.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "support/log_capture.h"
#include "update/install.h"
#include "update/updater.h"

namespace morvanta {
namespace {

using Path = std::filesystem::path;

const Path kExe = "/opt/morvanta/morvanta-remote";
const Path kOld = "/opt/morvanta/morvanta-remote.old";
const Path kNew = "/tmp/MorvantaRemote-1000/MorvantaRemote-0.7.5";
constexpr char kOldProgram[] = "program 0.7.4";
constexpr char kNewProgram[] = "program 0.7.5";

// Files as a map from path to contents; every operation can be made to fail
// by its position in the sequence of operations.
class FakeSystem final : public InstallSystem {
 public:
  // Starts with the old program installed and the new download present, and no .old file.
  FakeSystem() {
    files[kExe] = kOldProgram;
    files[kNew] = kNewProgram;
  }

  Path RunningExecutable() override { return kExe; }
  int RemoveFile(const Path& path) override {
    if (int e = Step("remove " + path.filename().string())) return e;
    // Erasing an absent path still succeeds, so removing a missing .old is not an error.
    files.erase(path);
    return 0;
  }
  int Rename(const Path& from, const Path& to) override {
    if (int e = Step("rename " + from.filename().string() + " -> " + to.filename().string())) return e;
    return Move(from, to);
  }
  int MoveIntoPlace(const Path& from, const Path& to, const Path& modeOf) override {
    if (int e = Step("move " + from.filename().string() + " -> " + to.filename().string() + " with the mode of " +
                     modeOf.filename().string()))
      return e;
    return Move(from, to);
  }
  // Releasing and reclaiming the instance are logged but never pass through Step, so they take no
  // operation index and cannot fail.
  void ReleaseInstance() override {
    steps.push_back("release instance");
    instanceHeld = false;
  }
  void ReclaimInstance() override {
    steps.push_back("reclaim instance");
    instanceHeld = true;
  }
  int StartProcess(const Path& exe, const std::vector<std::string>& args) override {
    std::string line = "start " + exe.filename().string();
    for (const auto& a : args) line += " " + a;
    if (int e = Step(line)) return e;
    // Records what the path held when started; an absent path reads as empty, which Runnable
    // rejects.
    started = files[exe];
    return 0;
  }

  // Operations that may fail, counted from 0.
  std::set<int> failing;
  std::map<Path, std::string> files;
  std::vector<std::string> steps;
  bool instanceHeld = true;
  std::string started;

 private:
  int Move(const Path& from, const Path& to) {
    auto it = files.find(from);
    if (it == files.end()) return ENOENT;
    // A move onto an existing path overwrites it, which is how a stale .old is replaced by the
    // rename.
    files[to] = it->second;
    files.erase(from);
    return 0;
  }
  int Step(const std::string& what) {
    // Every fallible operation takes the next index, whether it fails or not.
    int index = operations_++;
    bool fails = failing.count(index) > 0;
    steps.push_back(what + (fails ? " FAILS" : ""));
    return fails ? EACCES : 0;
  }
  int operations_ = 0;
};

bool Runnable(const std::string& contents) { return contents == kOldProgram || contents == kNewProgram; }

TEST(InstallUpdate, SwapsStartsWithTheSameArgumentsAndLeavesTheOldFile) {
  FakeSystem fs;
  // Arguments come quoted in UTF-16; the new process gets --updated first and then the same
  // arguments unquoted.
  auto failure = SwapAndRestart(fs, kNew, u" \"--dark\" \"--relay\"");
  EXPECT_FALSE(failure);
  // The old .old is removed, the running file becomes .old, and the download takes its place and
  // the mode of .old before the instance is released and the new program starts.
  EXPECT_EQ(fs.steps, (std::vector<std::string>{
                          "remove morvanta-remote.old",
                          "rename morvanta-remote -> morvanta-remote.old",
                          "move MorvantaRemote-0.7.5 -> morvanta-remote with the mode of morvanta-remote.old",
                          "release instance",
                          "start morvanta-remote --updated --dark --relay",
                      }));
  EXPECT_EQ(fs.files[kExe], kNewProgram);
  EXPECT_EQ(fs.files[kOld], kOldProgram);
  EXPECT_EQ(fs.started, kNewProgram);
  EXPECT_FALSE(fs.instanceHeld);
}

TEST(InstallUpdate, EveryFailureIsUndoneAndTheExecutableStillRuns) {
  // The operations of a full install followed by a failed start and its undo:
  // 0 remove old, 1 rename exe -> old, 2 move new -> exe, 3 start,
  // 4 rename exe -> new, 5 rename old -> exe, 6 (only when 5 failed) new -> exe.
  struct Case {
    std::set<int> failing;
    const char* reason;
    const char* exeHolds;
  } cases[] = {
      {{0}, nullptr, kNewProgram},  // a stale .old that cannot be removed is replaced by the rename
      {{1}, "could not rename the running exe", kOldProgram},
      {{2}, "could not move the new exe into place", kOldProgram},
      {{3}, "could not start the new version", kOldProgram},
      {{3, 4}, "could not start the new version", kOldProgram},     // the old file still replaces the new one
      {{3, 5}, "could not start the new version", kNewProgram},     // the new one stays rather than nothing
      {{3, 4, 5}, "could not start the new version", kNewProgram},  // nothing moved: the new one is still there
  };
  for (const Case& c : cases) {
    FakeSystem fs;
    fs.failing = c.failing;
    auto failure = SwapAndRestart(fs, kNew, u"");
    std::string trace;
    for (const auto& s : fs.steps) trace += "\n  " + s;
    if (c.reason) {
      ASSERT_TRUE(failure) << trace;
      EXPECT_EQ(failure->reason, c.reason) << trace;
      // FakeSystem fails only with EACCES, so this checks the code is passed on, not which step
      // gave it.
      EXPECT_EQ(failure->error, EACCES) << trace;
      // After any failure the instance is held again and nothing was started.
      EXPECT_TRUE(fs.instanceHeld) << trace;
      EXPECT_TRUE(fs.started.empty()) << trace;
    } else {
      EXPECT_FALSE(failure) << trace;
    }
    ASSERT_TRUE(fs.files.count(kExe)) << trace;
    EXPECT_EQ(fs.files[kExe], c.exeHolds) << trace;
    EXPECT_TRUE(Runnable(fs.files[kExe])) << trace;
  }
}

TEST(InstallUpdate, SingleFailureAnywhereLeavesARunnableProgram) {
  // k of 0 is tolerated, 1 to 3 fail the install with an undo, and 4 to 7 lie past the last of the
  // four operations a successful install uses, so they never fire.
  for (int k = 0; k < 8; ++k) {
    FakeSystem fs;
    fs.failing = {k};
    auto failure = SwapAndRestart(fs, kNew, u" \"--light\"");
    ASSERT_TRUE(fs.files.count(kExe)) << "failing operation " << k;
    EXPECT_TRUE(Runnable(fs.files[kExe])) << "failing operation " << k;
    if (failure) {
      EXPECT_EQ(fs.files[kExe], kOldProgram) << "failing operation " << k;
      // A failed install leaves no .old: either it was never made or the undo renamed it back.
      EXPECT_FALSE(fs.files.count(kOld)) << "failing operation " << k;
      EXPECT_TRUE(fs.instanceHeld);
    }
  }
}

// Each argument is a space and a quoted string; a quote inside one, as in a"b, stays part of it,
// and a last argument missing its closing quote is dropped.
TEST(InstallUpdate, RestartArgumentsSplitBack) {
  EXPECT_EQ(SplitRestartArguments(u""), std::vector<std::string>{});
  EXPECT_EQ(SplitRestartArguments(u" \"--dark\" \"--relay\""), (std::vector<std::string>{"--dark", "--relay"}));
  EXPECT_EQ(SplitRestartArguments(u" \"--scale\""), std::vector<std::string>{"--scale"});
  EXPECT_EQ(SplitRestartArguments(u" \"a\"b\" \"\xe4\""), (std::vector<std::string>{"a\"b", "\xc3\xa4"}));
  EXPECT_EQ(SplitRestartArguments(u" \"--dark\" \"unterminated"), std::vector<std::string>{"--dark"});
}

// The updater on a fake UI thread: posted calls and timers are queued and
// run by the test; checks run when the test says so.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }

  // Every hook reads the fixture's fields when called, so a test can change idle flags or uiAlive
  // between calls.
  void Make() {
    UpdaterSetup setup;
    setup.hooks.postToUi = [this](std::function<void()> fn) {
      // A refused post returns false, as when the window is gone.
      if (!uiAlive) return false;
      posted.push_back(std::move(fn));
      return true;
    };
    setup.hooks.runLater = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      timers.emplace_back(delay, std::move(fn));
    };
    setup.hooks.setStatus = [this](const std::string& s) { statuses.push_back(s); };
    setup.hooks.incomingSession = [this] { return incomingSession; };
    setup.hooks.promptOpen = [this] { return promptOpen; };
    setup.hooks.outgoingViewerRunning = [this] { return viewerRunning; };
    setup.hooks.closeApp = [this] { ++appClosed; };
    auto system = std::make_unique<FakeSystem>();
    // The Updater owns the FakeSystem; fs stays valid only while updater lives.
    fs = system.get();
    setup.system = std::move(system);
    setup.restartArguments = u" \"--dark\"";
    setup.site = UpdateSite{"https://updates.example", {}, "0.7.4"};
    setup.io.httpsGet = [](const std::string&, std::string&, uint64_t) { return 404; };
    setup.runCheck = [this](std::function<void()> work) { checks.push_back(std::move(work)); };
    updater = std::make_unique<Updater>(std::move(setup));
  }

  // The check thread's work is replaced by a result the test chooses.
  void FinishCheck(UpdateResult result) {
    // Drops the queued work unrun and hands the chosen result straight to the updater; busy must
    // still be set then, as during a real check.
    ASSERT_FALSE(checks.empty());
    checks.pop_front();
    ASSERT_TRUE(updater->busy());
    // What the check thread posts, as CheckForUpdate would have produced it.
    updater->OnUpdateResult(std::move(result));
  }

  // Fields are error, version and file: an empty error and a file at kNew, as a verified download
  // reports.
  static UpdateResult Verified() { return UpdateResult{"", "0.7.5", kNew}; }

  std::string Run(const std::function<void()>& fn) {
    morvanta::testing::LogCapture log;
    fn();
    return log.Text();
  }

  std::unique_ptr<Updater> updater;
  FakeSystem* fs = nullptr;
  std::deque<std::function<void()>> posted;
  std::deque<std::function<void()>> checks;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  std::vector<std::string> statuses;
  bool uiAlive = true;
  bool incomingSession = false;
  bool promptOpen = false;
  bool viewerRunning = false;
  int appClosed = 0;
};

TEST_F(UpdaterTest, ChecksAfter20SecondsThenEvery4HoursNeverTwiceAtOnce) {
  updater->Start();
  // Start only schedules; the first check runs 20000 ms (20 s) later.
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].first, std::chrono::milliseconds(20000));
  timers[0].second();
  EXPECT_EQ(checks.size(), 1u);
  EXPECT_TRUE(updater->busy());
  // Each check timer schedules the next one 14400000 ms (4 times 3600 times 1000, four hours)
  // ahead.
  ASSERT_EQ(timers.size(), 2u);
  EXPECT_EQ(timers[1].first, std::chrono::milliseconds(14400000));
  // The check still runs when the next timer expires: no second check.
  timers[1].second();
  // The busy updater skips the check but still schedules the next timer.
  EXPECT_EQ(checks.size(), 1u);
  EXPECT_EQ(timers.size(), 3u);
  // A check without a download frees the way for the next one.
  FinishCheck({});
  EXPECT_FALSE(updater->busy());
  timers[2].second();
  // FinishCheck popped the first check and timers[2] queued a new one, so the count is 0 + 1 = 1.
  EXPECT_EQ(checks.size(), 1u);
}

TEST_F(UpdaterTest, CheckResultReachesTheUiThreadOrEndsTheCheck) {
  updater->OnCheckTimer();
  ASSERT_EQ(checks.size(), 1u);
  // Running the real work posts its result; busy stays set until the posted call runs on the UI
  // thread.
  checks.front()();  // the site answers 404
  checks.pop_front();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(updater->busy());
  posted.front()();
  posted.pop_front();
  EXPECT_FALSE(updater->busy());

  // No UI thread to post to (the window is gone): the check just ends.
  uiAlive = false;
  updater->OnCheckTimer();
  checks.front()();
  checks.pop_front();
  EXPECT_TRUE(posted.empty());
  EXPECT_FALSE(updater->busy());

  // The result arrives after the updater is gone: nothing happens.
  uiAlive = true;
  updater->OnCheckTimer();
  checks.front()();
  checks.pop_front();
  updater.reset();
  ASSERT_EQ(posted.size(), 1u);
  // The posted call outlives the Updater and must not touch it when run.
  posted.front()();
}

TEST_F(UpdaterTest, UpdateDuringASessionWaitsForTheSessionToEnd) {
  incomingSession = true;
  updater->OnCheckTimer();
  EXPECT_EQ(Run([&] { FinishCheck(Verified()); }), "[update] 0.7.5 verified, restarting when idle\n");
  EXPECT_EQ(statuses, std::vector<std::string>{"Update 0.7.5 ready - installs after this session"});
  // The verified download waits as the pending update, and busy blocks further checks meanwhile.
  EXPECT_EQ(updater->pendingUpdatePath(), kNew);
  EXPECT_TRUE(updater->busy());
  // No further checks while it waits.
  updater->OnCheckTimer();
  EXPECT_TRUE(checks.empty());

  // Each of the three conditions alone keeps the updater from being idle, and a tick then installs
  // nothing.
  for (auto busy : {&incomingSession, &promptOpen, &viewerRunning}) {
    incomingSession = promptOpen = viewerRunning = false;
    *busy = true;
    EXPECT_FALSE(updater->IsIdle());
    EXPECT_FALSE(updater->OnSecondTick());
    EXPECT_EQ(fs->files[kExe], kOldProgram);
  }
  *(&viewerRunning) = false;
  EXPECT_TRUE(updater->IsIdle());
  // Once idle, the next tick installs, starts the new program with --updated and the saved
  // arguments, closes the app once and clears the pending path.
  std::string log = Run([&] { EXPECT_TRUE(updater->OnSecondTick()); });
  EXPECT_EQ(log, "[update] restarting into 0.7.5\n");
  EXPECT_EQ(fs->started, kNewProgram);
  EXPECT_EQ(fs->steps.back(), "start morvanta-remote --updated --dark");
  EXPECT_EQ(appClosed, 1);
  EXPECT_TRUE(updater->pendingUpdatePath().empty());
  EXPECT_FALSE(updater->OnSecondTick());
}

TEST_F(UpdaterTest, VerifiedWhileIdleInstallsAtTheNextTickWithoutAStatus) {
  updater->OnCheckTimer();
  FinishCheck(Verified());
  // When idle at the time of the result, no status line announces it; the next tick installs.
  EXPECT_TRUE(statuses.empty());
  EXPECT_TRUE(updater->OnSecondTick());
  EXPECT_EQ(appClosed, 1);
}

TEST_F(UpdaterTest, FailedInstallReportsDeletesTheDownloadAndAllowsTheNextCheck) {
  updater->OnCheckTimer();
  FinishCheck(Verified());
  // Index 1 is renaming the running executable; index 0 removed .old.
  fs->failing = {1};  // the running executable cannot be renamed
  std::string log = Run([&] { EXPECT_TRUE(updater->OnSecondTick()); });
  EXPECT_EQ(log, "[update] could not rename the running exe (error " + std::to_string(EACCES) + ")\n");
  EXPECT_EQ(statuses.back(), "Update 0.7.5 failed: could not rename the running exe");
  EXPECT_EQ(fs->files[kExe], kOldProgram);
  EXPECT_FALSE(fs->files.count(kNew)) << "the download is deleted";
  EXPECT_EQ(appClosed, 0);
  EXPECT_FALSE(updater->busy());
  EXPECT_FALSE(updater->OnSecondTick());
  updater->OnCheckTimer();
  EXPECT_EQ(checks.size(), 1u) << "the next periodic check may download it again";
}

TEST_F(UpdaterTest, FailedStartPutsEverythingBack) {
  updater->OnCheckTimer();
  FinishCheck(Verified());
  // Index 3 is starting the new program, after remove, rename and move succeeded.
  fs->failing = {3};
  std::string log = Run([&] { updater->OnSecondTick(); });
  EXPECT_EQ(log, "[update] could not start the new version (error " + std::to_string(EACCES) + ")\n");
  EXPECT_EQ(statuses.back(), "Update 0.7.5 failed: could not start the new version");
  // The undo renamed the new file away and the old one back, and the download was then deleted, so
  // neither .old nor kNew remains.
  EXPECT_EQ(fs->files[kExe], kOldProgram);
  EXPECT_FALSE(fs->files.count(kOld));
  EXPECT_FALSE(fs->files.count(kNew));
  EXPECT_TRUE(fs->instanceHeld);
}

TEST_F(UpdaterTest, PackagedBuildTellsOnTheStatusLineAndNeverInstalls) {
  UpdateResult available;
  available.version = "0.7.5";
  available.availableOnly = true;
  updater->OnCheckTimer();
  FinishCheck(available);
  EXPECT_EQ(statuses, std::vector<std::string>{"Version 0.7.5 is available from your package manager"});
  EXPECT_FALSE(updater->busy()) << "the next periodic check runs as usual";
  EXPECT_TRUE(updater->pendingUpdatePath().empty());
  EXPECT_FALSE(updater->OnSecondTick());
  EXPECT_TRUE(fs->steps.empty()) << "the executable is never touched";
  EXPECT_EQ(appClosed, 0);

  incomingSession = true;
  updater->OnCheckTimer();
  FinishCheck(available);
  EXPECT_EQ(statuses.size(), 1u) << "a partner controls the PC: not shown";
}

TEST_F(UpdaterTest, CheckErrorsShowOnTheStatusLineUnlessHosting) {
  updater->OnCheckTimer();
  // Check errors are logged with the [update] prefix and, unless a session is incoming, shown as
  // they are on the status line.
  std::string log = Run([&] { FinishCheck({"Update 0.7.5 rejected: SHA-256 mismatch", "0.7.5", {}}); });
  EXPECT_EQ(log, "[update] Update 0.7.5 rejected: SHA-256 mismatch\n");
  EXPECT_EQ(statuses, std::vector<std::string>{"Update 0.7.5 rejected: SHA-256 mismatch"});
  EXPECT_FALSE(updater->busy());

  incomingSession = true;
  updater->OnCheckTimer();
  log = Run([&] { FinishCheck({"Update 0.7.5 download failed (HTTP 404)", "0.7.5", {}}); });
  EXPECT_EQ(log, "[update] Update 0.7.5 download failed (HTTP 404)\n");
  EXPECT_EQ(statuses.size(), 1u) << "a partner controls the PC: logged only";
  EXPECT_FALSE(updater->busy());
}

}  // namespace
}  // namespace morvanta
