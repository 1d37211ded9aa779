// The sync's rules with an in-memory clipboard and channel: when content is
// sent, when it is applied, and that it never loops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/clip_sync.h"
#include "core/bytes.h"
#include "core/crypto.h"
#include "dib_builder.h"
#include "host/host_session.h"
#include "peer/chunking.h"
#include "platform/clipboard_dib.h"
#include "support/fake_host_platform.h"
#include "support/fake_rtc.h"
#include "support/fake_session_ports.h"
#include "support/log_capture.h"
#include "support/manual_timer.h"
#include "support/session_fixture.h"
#include "support/wait_until.h"

namespace morvanta {
namespace {

using morvanta::testing::FakeDataChannel;

// Five seconds bounds every wait for the sync's sender thread, so a broken case fails instead of
// hanging.
bool WaitFor(const std::function<bool()>& done) { return morvanta::testing::WaitUntil(std::chrono::seconds(5), done); }
// True when `happened` stays false for `quiet`: nothing was sent meanwhile.
bool StaysFalse(const std::function<bool()>& happened, std::chrono::milliseconds quiet) {
  // WaitUntil turns true once the condition holds, so the negation means the condition stayed
  // false for the whole quiet period.
  return !morvanta::testing::WaitUntil(quiet, happened);
}

ClipboardContent TextContent(std::string text) {
  ClipboardContent c;
  c.kind = ClipboardContent::Kind::Text;
  c.text = std::move(text);
  return c;
}
// imageSize is read before the move, because the moved-from vector's size is not specified
// afterwards.
ClipboardContent ImageContent(std::vector<uint8_t> dib) {
  ClipboardContent c;
  c.kind = ClipboardContent::Kind::Image;
  c.imageSize = dib.size();
  c.dib = std::move(dib);
  return c;
}

// The desktop clipboard: other programs copy with Copy(); this process's
// writes count at once and are reported later with Notify(), as the Qt
// backend does through the event loop.
struct ClipboardState {
  ClipboardContent content;
  uint64_t changes = 0;
  // Counts Read calls, so a test can tell whether the sync stopped a change by its count before
  // reading the content.
  int reads = 0;
  // Own writes not yet reported; ReportOwnWrites fires the handler once for each.
  int pendingReports = 0;
  std::function<void()> handler;
};

class FakeClipboard final : public Clipboard {
 public:
  explicit FakeClipboard(std::shared_ptr<ClipboardState> s) : s_(std::move(s)) {}
  void SetChangedHandler(std::function<void()> h) override { s_->handler = std::move(h); }
  uint64_t ChangeCount() const override { return s_->changes; }
  // Mimics the backend's size cap: an image larger than maxImageBytes comes back as ImageTooLarge
  // with its real size and no bytes, while text is returned whatever its length.
  ClipboardContent Read(uint64_t maxImageBytes) override {
    ++s_->reads;
    ClipboardContent c = s_->content;
    if (c.kind == ClipboardContent::Kind::Image && c.dib.size() > maxImageBytes) {
      c.kind = ClipboardContent::Kind::ImageTooLarge;
      c.imageSize = c.dib.size();
      c.dib.clear();
    }
    return c;
  }
  // A write counts as a change at once but does not call the handler; only ReportOwnWrites
  // delivers that report, later, as the event loop would.
  bool WriteText(std::string_view utf8) override {
    s_->content = TextContent(std::string(utf8));
    Changed();
    return true;
  }
  bool WriteDib(std::span<const uint8_t> dib) override {
    s_->content = ImageContent({dib.begin(), dib.end()});
    Changed();
    return true;
  }

 private:
  void Changed() {
    ++s_->changes;
    ++s_->pendingReports;
  }
  std::shared_ptr<ClipboardState> s_;
};

// verified and active are atomics because the sync's sender thread may read them while the test
// thread changes them; the channel pointer and the posted-task queue share one mutex.
class FakeSession final : public ClipSyncSession {
 public:
  bool PeerVerified() const override { return verified; }
  bool SessionActive() const override { return active; }
  std::shared_ptr<rtc::DataChannel> ClipChannel() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return channel;
  }
  // Tasks are only queued; nothing runs until the test calls RunPosted, which lets a test count
  // how many UI tasks an incoming message produced.
  void PostToUi(std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks.push_back(std::move(task));
  }
  // Takes one task at a time and runs it outside the lock, so a task may post more tasks without
  // deadlocking; the count includes tasks posted during the run.
  int RunPosted() {
    int n = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tasks.empty()) return n;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
      ++n;
    }
  }

  std::atomic<bool> verified{true};
  std::atomic<bool> active{true};
  std::shared_ptr<FakeDataChannel> channel;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> tasks;
};

// One side: a session, its clipboard, its sync and its open channel.
struct Side {
  Side() {
    session.channel = std::make_shared<FakeDataChannel>("clip", true);
    // The sync gets its own FakeClipboard, but the Side keeps the shared state, so tests can still
    // inspect and drive the clipboard after handing it over.
    sync = ClipSync::Create(session, std::make_unique<FakeClipboard>(clip));
    sync->SetupChannel(session.channel);
  }
  // Another program puts text on the clipboard.
  void Copy(const std::string& text) {
    // Changes the content and count directly and calls the handler the sync registered, as a copy
    // by another program would; unlike WriteText, nothing is left pending.
    clip->content = TextContent(text);
    ++clip->changes;
    clip->handler();
  }
  void CopyImage(std::vector<uint8_t> dib) {
    clip->content = ImageContent(std::move(dib));
    ++clip->changes;
    clip->handler();
  }
  // The event loop reports this process's own writes.
  void ReportOwnWrites() {
    // Fires the handler once per own write, counting pendingReports down to zero.
    for (; clip->pendingReports > 0; --clip->pendingReports) clip->handler();
  }
  std::vector<FakeDataChannel::Sent> Sent() const { return session.channel->SentMessages(); }
  size_t SentCount() const { return Sent().size(); }

  FakeSession session;
  std::shared_ptr<ClipboardState> clip = std::make_shared<ClipboardState>();
  std::shared_ptr<ClipSync> sync;
};

// Collects every chunk ForEachClipChunk hands to the callback, in order, so tests can deliver or
// drop single chunks.
std::vector<std::string> Chunks(uint8_t kind, std::string_view payload) {
  std::vector<std::string> out;
  ForEachClipChunk(kind, AsBytes(payload), [&](std::string_view c) {
    out.emplace_back(c);
    return true;
  });
  return out;
}

void Deliver(Side& side, uint8_t kind, std::string_view payload) {
  // Content chunks travel as binary messages, while the on/off switches travel as text.
  for (const auto& c : Chunks(kind, payload)) side.session.channel->Deliver(c, true);
}

// Reassembles what a side sent: kind and payload of each completed content.
std::vector<std::pair<uint8_t, std::string>> Contents(const Side& side) {
  // One Reasm is fed every binary message in order, so the chunks of one content are joined; text
  // messages such as "on" and "off" are skipped.
  Reasm r;
  std::vector<std::pair<uint8_t, std::string>> out;
  for (const auto& m : side.Sent()) {
    if (!m.binary) continue;
    if (auto done = r.Feed(m.data, kMaxClipTotal)) out.emplace_back(done->kind, std::string(AsText(done->payload)));
  }
  return out;
}

// The capture lives only for the call, so the returned text holds just what f logged.
std::string CaptureLog(const std::function<void()>& f) {
  morvanta::testing::LogCapture log;
  f();
  return log.Text();
}

// 130000 bytes at the 60000-byte chunk size gives three chunks: 60000 + 60000 + 10000.
TEST(ClipSync, LocalTextIsSentInChunksOnce) {
  Side host;
  const std::string text(130000, 'x');
  std::string log = CaptureLog([&] { host.Copy(text); });
  EXPECT_NE(log.find("[clip] sending text 130000 bytes\n"), std::string::npos) << log;
  // Sending runs on the sync's sender thread, so the count is polled rather than checked at once.
  ASSERT_TRUE(WaitFor([&] { return host.SentCount() == 3; }));
  EXPECT_EQ(Contents(host), (std::vector<std::pair<uint8_t, std::string>>{{'T', text}}));

  // The same text copied again (a new change): not sent again.
  host.Copy(text);
  // Each of these copies is a new change by count, yet neither yields a message because the
  // content equals what was last sent.
  host.Copy(text);
  EXPECT_TRUE(StaysFalse([&] { return host.SentCount() != 3u; }, std::chrono::milliseconds(50)));
  // Something else is.
  host.Copy("other");
  // "other" fits in one chunk, so exactly one more message appears.
  ASSERT_TRUE(WaitFor([&] { return host.SentCount() == 4; }));
}

// Each case breaks a single condition on a fresh side and expects that condition alone to stop the
// send.
TEST(ClipSync, EachConditionOfSendingHolds) {
  struct Case {
    const char* name;
    std::function<void(Side&)> spoil;
  };
  const Case cases[] = {
      {"partner not verified", [](Side& s) { s.session.verified = false; }},
      {"local sync off", [](Side& s) { CaptureLog([&] { s.sync->ToggleClipboardSync(); }); }},
      {"partner said off",
       [](Side& s) { s.session.channel->Deliver("off", false); }},
      {"no channel", [](Side& s) { s.session.channel = nullptr; }},
      {"channel closed", [](Side& s) { s.session.channel->SetOpen(false); }},
      {"app outside an active session", [](Side& s) { s.session.active = false; }},
  };
  for (const auto& c : cases) {
    Side side;
    // The channel is copied before spoiling, so the "no channel" case can still be counted after
    // the session's pointer is cleared.
    auto channel = side.session.channel;
    c.spoil(side);
    // The baseline is taken after spoiling because switching local sync off itself sends "off".
    const size_t before = channel->SentMessages().size();  // the toggle's "off"
    side.Copy("hello");
    EXPECT_TRUE(StaysFalse([&] { return channel->SentMessages().size() != before; }, std::chrono::milliseconds(20)))
        << c.name;
  }
}

TEST(ClipSync, AppliedRemoteTextNeverGoesBack) {
  Side viewer;
  Deliver(viewer, 'T', "from the host");
  // Delivery only queues the apply; running the one posted task is what writes the clipboard.
  ASSERT_EQ(viewer.session.RunPosted(), 1);
  EXPECT_EQ(viewer.clip->content.text, "from the host");

  // The clipboard reports the write: the change count is the one recorded.
  viewer.ReportOwnWrites();
  EXPECT_EQ(viewer.clip->reads, 0) << "stopped by the change count before reading";

  // Reported again under another count (as a later listener would): the
  // digest stops it.
  ++viewer.clip->changes;
  viewer.clip->handler();
  // This time the content is read, but it matches what was applied, so nothing is sent.
  EXPECT_EQ(viewer.clip->reads, 1);
  EXPECT_TRUE(StaysFalse([&] { return viewer.SentCount() != 0u; }, std::chrono::milliseconds(20)));

  // A different copy afterwards goes out.
  viewer.Copy("typed in the viewer");
  ASSERT_TRUE(WaitFor([&] { return viewer.SentCount() == 1; }));
}

TEST(ClipSync, TwoSidesFollowEachOtherWithoutEcho) {
  Side host, viewer;
  // Wire the two fake channels together through the tests' pump.
  size_t hostSeen = 0, viewerSeen = 0;
  // Four rounds give room for a send, its delivery, the apply posted on the other side and the
  // own-write report that must not echo back.
  auto pump = [&] {
    for (int round = 0; round < 4; ++round) {
      // Until either side has sent something new (its sender thread ran), at most 20 ms.
      morvanta::testing::WaitUntil(std::chrono::milliseconds(20),
                                   [&] { return host.SentCount() > hostSeen || viewer.SentCount() > viewerSeen; });
      auto h = host.Sent();
      // hostSeen and viewerSeen remember how much of each side's history was already delivered, so
      // each message crosses exactly once.
      for (; hostSeen < h.size(); ++hostSeen) viewer.session.channel->Deliver(h[hostSeen].data, h[hostSeen].binary);
      auto v = viewer.Sent();
      for (; viewerSeen < v.size(); ++viewerSeen) host.session.channel->Deliver(v[viewerSeen].data, v[viewerSeen].binary);
      viewer.session.RunPosted();
      host.session.RunPosted();
      // Own writes are reported only after the apply, as the event loop would, so the test shows
      // that the report of an applied write is not sent back.
      viewer.ReportOwnWrites();
      host.ReportOwnWrites();
    }
  };
  // Multi-byte UTF-8 makes the logged size the byte count, which differs from the number of
  // characters.
  const std::string text = "Grüße, 世界 🙂";
  std::string log = CaptureLog([&] {
    host.Copy(text);
    pump();
  });
  EXPECT_EQ(viewer.clip->content.text, text);
  EXPECT_EQ(host.SentCount(), 1u);
  EXPECT_EQ(viewer.SentCount(), 0u) << "nothing echoed back";
  EXPECT_NE(log.find("[clip] applied remote text " + std::to_string(text.size()) + " bytes"), std::string::npos);

  // An empty text travels as an empty "T" payload and is applied.
  log = CaptureLog([&] {
    viewer.Copy("");
    pump();
  });
  EXPECT_EQ(viewer.SentCount(), 1u);
  // Only kClipHeaderSize bytes: an empty payload still makes one chunk that holds just the header.
  EXPECT_EQ(viewer.Sent()[0].data.size(), kClipHeaderSize);
  EXPECT_EQ(host.clip->content.kind, ClipboardContent::Kind::Text);
  EXPECT_EQ(host.clip->content.text, "");
  EXPECT_NE(log.find("[clip] sending text 0 bytes"), std::string::npos) << log;
  EXPECT_NE(log.find("[clip] applied remote text 0 bytes"), std::string::npos) << log;
  EXPECT_EQ(host.SentCount(), 1u) << "not echoed back";

  // An image crosses too, byte for byte.
  std::vector<uint32_t> px = {0xFF112233u, 0xFF445566u, 0xFF778899u, 0xFFAABBCCu};
  auto dib = EncodeDib(reinterpret_cast<const uint8_t*>(px.data()), 2, 2, 8);
  CaptureLog([&] {
    host.CopyImage(dib);
    pump();
  });
  EXPECT_EQ(viewer.clip->content.kind, ClipboardContent::Kind::Image);
  EXPECT_EQ(viewer.clip->content.dib, dib);
  // Each side has sent exactly what was copied on it: the viewer its empty text, the host its text
  // and the image.
  EXPECT_EQ(viewer.SentCount(), 1u);
  EXPECT_EQ(host.SentCount(), 2u);
}

// makeDib defers the conversion; the test records which thread calls it and expects it not to be
// the thread that fired the handler.
TEST(ClipSync, SlowImageConversionRunsOffTheUiThread) {
  Side host;
  std::vector<uint32_t> px = {0xFF010203u, 0xFF040506u};
  const auto dib = EncodeDib(reinterpret_cast<const uint8_t*>(px.data()), 2, 1, 8);
  std::atomic<bool> convertedHere{true};
  const auto uiThread = std::this_thread::get_id();
  // The image starts with no bytes but a stated size, so its data exists only once makeDib runs.
  host.clip->content = ImageContent({});
  host.clip->content.imageSize = dib.size();
  host.clip->content.makeDib = [&, dib] {
    convertedHere = std::this_thread::get_id() == uiThread;
    return dib;
  };
  ++host.clip->changes;
  morvanta::testing::LogCapture capture;
  host.clip->handler();
  ASSERT_TRUE(WaitFor([&] { return host.SentCount() == 1; }));
  const std::string log = capture.Take();
  EXPECT_FALSE(convertedHere.load());
  EXPECT_EQ(log, "[clip] sending image 48 bytes\n");
  EXPECT_EQ(Contents(host), (std::vector<std::pair<uint8_t, std::string>>{{'D', std::string(AsText(dib))}}));

  // The same picture again: the digest stops it on the sender thread.
  ++host.clip->changes;
  host.clip->handler();
  EXPECT_TRUE(StaysFalse([&] { return host.SentCount() != 1u; }, std::chrono::milliseconds(50)));
}

// Before verification both switch messages and content are dropped: the "off" leaves PeerSyncOn
// true and no apply task is posted.
TEST(ClipSync, NothingHappensBeforeVerification) {
  Side viewer;
  viewer.session.verified = false;
  viewer.session.channel->Deliver("off", false);
  Deliver(viewer, 'T', "early");
  EXPECT_TRUE(viewer.sync->PeerSyncOn());
  EXPECT_EQ(viewer.session.RunPosted(), 0);

  // Chunks of a payload that began before verification are not half-collected:
  // the first chunk was discarded, so its continuations are ignored.
  const std::string big(70000, 'b');
  // 70000 bytes at 60000 per chunk gives two chunks, so chunks[1] is a continuation whose first
  // chunk arrived while still unverified.
  auto chunks = Chunks('T', big);
  viewer.session.channel->Deliver(chunks[0], true);
  viewer.session.verified = true;
  viewer.session.channel->Deliver(chunks[1], true);
  EXPECT_EQ(viewer.session.RunPosted(), 0);
}

TEST(ClipSync, PartnerOnOffMessages) {
  Side host;
  host.session.channel->Deliver("off", false);
  EXPECT_FALSE(host.sync->PeerSyncOn());
  host.session.channel->Deliver("on", false);
  EXPECT_TRUE(host.sync->PeerSyncOn());
  host.session.channel->Deliver("off", false);
  host.session.channel->Deliver("anything else", false);
  // The unrecognised text "anything else" sets the flag back on, just as "on" does.
  EXPECT_TRUE(host.sync->PeerSyncOn());
  host.session.channel->Deliver("off", false);
  // Ending the host session resets the partner flag even right after an "off".
  host.sync->OnHostSessionEnded();
  EXPECT_TRUE(host.sync->PeerSyncOn()) << "the next partner starts with sync on";
}

TEST(ClipSync, OnlyTextAndImageKindsAreApplied) {
  Side viewer;
  // 'X' is not a known kind, so no apply task is posted, while 'T' posts exactly one.
  Deliver(viewer, 'X', "unknown kind");
  EXPECT_EQ(viewer.session.RunPosted(), 0);
  Deliver(viewer, 'T', "known");
  EXPECT_EQ(viewer.session.RunPosted(), 1);
}

// ApplyRemoteClipboard is called directly, bypassing the channel, so only the gates inside the
// apply are tested; a change count of zero means no write reached the clipboard.
TEST(ClipSync, ApplyingIsGated) {
  struct Case {
    const char* name;
    std::function<void(Side&)> spoil;
  };
  const Case cases[] = {
      {"not verified", [](Side& s) { s.session.verified = false; }},
      {"local sync off", [](Side& s) { CaptureLog([&] { s.sync->ToggleClipboardSync(); }); }},
      {"app outside an active session", [](Side& s) { s.session.active = false; }},
  };
  for (const auto& c : cases) {
    Side side;
    c.spoil(side);
    side.sync->ApplyRemoteClipboard('T', {'h', 'i'});
    EXPECT_EQ(side.clip->changes, 0u) << c.name;
  }
}

TEST(ClipSync, InvalidImageIsIgnoredWithALogLine) {
  Side viewer;
  // 24 bits, 4000 pixels wide, 10 rows: 120000 pixel bytes announced, 119999 there.
  testing::DibHeader h;
  h.width = 4000;
  h.height = 10;
  h.bitCount = 24;
  // MakeDib's header is 40 bytes, so the pixel data is one byte short of 4000 × 3 × 10 = 120000;
  // each 12000-byte row is already a multiple of four and needs no padding.
  auto dib = testing::MakeDib(h, 40 + 120000 - 1);
  std::string log = CaptureLog([&] { viewer.sync->ApplyRemoteClipboard('D', dib); });
  EXPECT_EQ(log, "[clip] invalid image ignored\n");
  EXPECT_EQ(viewer.clip->changes, 0u);

  // One more byte makes the length exactly 40 + 120000 = 120040, which is accepted and applied.
  dib.push_back(0);
  log = CaptureLog([&] { viewer.sync->ApplyRemoteClipboard('D', dib); });
  EXPECT_EQ(log, "[clip] applied remote image 120040 bytes\n");
}

TEST(ClipSync, OversizedContentIsNotSent) {
  Side host;
  // 17000000 bytes is above the image cap passed to Read, so the fake returns ImageTooLarge and
  // the sync logs it instead of sending.
  std::vector<uint8_t> big(17 * 1000 * 1000, 0);
  std::string log = CaptureLog([&] { host.CopyImage(big); });
  EXPECT_EQ(log, "[clip] image too large (17000000 bytes), not synced\n");

  // A text above 16 MiB is dropped without a line.
  log = CaptureLog([&] { host.Copy(std::string(kMaxClipPayload + 1, 't')); });
  EXPECT_EQ(log, "");
  // Exactly 16 MiB goes.
  log = CaptureLog([&] { host.Copy(std::string(kMaxClipPayload, 't')); });
  EXPECT_EQ(log, "[clip] sending text 16777216 bytes\n");
  // kMaxClipPayload is 16777216 bytes, as the log shows: 279 full 60000-byte chunks plus one of
  // 37216.
  ASSERT_TRUE(WaitFor([&] { return host.SentCount() == 280; }));  // ceil(16777216 / 60000)
}

TEST(ClipSync, ViewerSwitch) {
  Side viewer;
  // ToggleClipboardSync returns the new local state and tells the partner over the open channel,
  // here "off" and then "on".
  std::string log = CaptureLog([&] { EXPECT_FALSE(viewer.sync->ToggleClipboardSync()); });
  EXPECT_EQ(log, "[viewer] clipboard sync OFF\n");
  EXPECT_STREQ(ClipboardSwitchText(viewer.sync->LocalSyncOn()), "Clipboard: off");
  log = CaptureLog([&] { EXPECT_TRUE(viewer.sync->ToggleClipboardSync()); });
  EXPECT_EQ(log, "[viewer] clipboard sync ON\n");
  EXPECT_STREQ(ClipboardSwitchText(viewer.sync->LocalSyncOn()), "Clipboard: on");
  EXPECT_EQ(viewer.session.channel->SentTexts(), (std::vector<std::string>{"off", "on"}));

  // Without an open channel the switch still works; nothing is sent.
  viewer.session.channel->SetOpen(false);
  CaptureLog([&] { viewer.sync->ToggleClipboardSync(); });
  EXPECT_FALSE(viewer.sync->LocalSyncOn());
  EXPECT_EQ(viewer.session.channel->SentMessages().size(), 2u);
}

// A channel that opens while local sync is off is sent "off" at once; with sync on, the default,
// nothing is sent.
TEST(ClipSync, ChannelOpenTellsThePartnerWhenSyncIsOff) {
  Side viewer;
  CaptureLog([&] { viewer.sync->ToggleClipboardSync(); });
  auto fresh = std::make_shared<FakeDataChannel>("clip", false);
  viewer.session.channel = fresh;
  // Open() below fires the open handler that SetupChannel installed on this channel.
  viewer.sync->SetupChannel(fresh);
  std::string log = CaptureLog([&] { fresh->Open(); });
  EXPECT_EQ(log, "[clip] channel open\n");
  EXPECT_EQ(fresh->SentTexts(), std::vector<std::string>{"off"});

  Side other;
  auto second = std::make_shared<FakeDataChannel>("clip", false);
  other.sync->SetupChannel(second);
  CaptureLog([&] { second->Open(); });
  EXPECT_TRUE(second->SentMessages().empty()) << "sync on: nothing to say";
}

// The host session owns the host half: the "clip" channel it receives gets
// the sync's handlers, and only an active, verified session applies content.
TEST(ClipSync, HostSessionCarriesTheSync) {
  auto platform = std::make_unique<testing::FakeHostPlatform>();
  auto clip = std::make_shared<ClipboardState>();
  platform->clipboard = std::make_unique<FakeClipboard>(clip);
  testing::HostSessionFixture f(testing::ControlChannel::None, std::move(platform));
  HostSession& host = f.host;
  const auto& connections = f.connections;
  std::deque<std::function<void()>> posted;
  // The host posts UI tasks into the local deque, so the test decides when they run.
  CaptureLog([&] { host.StartDesktop([&](std::function<void()> task) { posted.push_back(std::move(task)); }); });

  host.Link().CreateSessionPeer(Json::array(), false);
  auto channel = std::make_shared<FakeDataChannel>("clip", true);
  // The fixture's last fake connection raises the channel event, as a partner opening "clip"
  // would; the host must attach the sync's message handler.
  connections->back()->FireDataChannel(channel);
  ASSERT_TRUE(channel->HasMessageHandler());
  // Verification is set directly on the link, so the active-session gate is the only one left to
  // test.
  host.Link().E2e().peerVerified = true;

  // Delivers the chunks, then runs every queued task, capturing their log lines.
  auto deliver = [&](std::string_view text) {
    for (const auto& c : Chunks('T', text)) channel->Deliver(c, true);
    while (!posted.empty()) {
      auto task = std::move(posted.front());
      posted.pop_front();
      CaptureLog(task);
    }
  };
  deliver("not yet active");
  EXPECT_EQ(clip->changes, 0u) << "the app applies nothing outside an active session";
  host.MarkSessionActive();
  deliver("active");
  EXPECT_EQ(clip->content.text, "active");

  channel->Deliver("off", false);
  EXPECT_FALSE(host.ClipboardSync()->PeerSyncOn());
  CaptureLog([&] { host.EndSession(); });
  EXPECT_TRUE(host.ClipboardSync()->PeerSyncOn()) << "the next partner starts with sync on";
}

}  // namespace
}  // namespace morvanta
