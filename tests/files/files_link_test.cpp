/*
 * Tests FilesLink, the files channel between a viewer and the app, by running one link per role
 * and joining them through in-memory PipeEnd pairs. A PipeConnection creates these pairs in place
 * of a real data channel. The fixture builds both links with ports that read its own atomics,
 * folders and recorders. It then drives the connection by hand: the viewer offers, the host
 * handles the f-offer, fingerprinted descriptions are set, the host is handed the viewer's partner
 * end, and both ends open. Callbacks arrive on the pipes' delivery threads, so received files,
 * window events and connection lists are kept behind mutexes.
 */
#include "files/files_link.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/crypto.h"
#include "core/hex.h"
#include "files/paths.h"
#include "files/protocol.h"
#include "support/fake_rtc.h"
#include "support/fake_session_ports.h"
#include "support/parsed_signal.h"
#include "support/temp_home.h"

namespace morvanta {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakePeerConnection;
using testing::RecordingSignals;
using testing_support::Parsed;

// One end of an in-memory channel: what one end sends the other receives on
// a delivery thread of its own, in order; bufferedAmount is what the other end
// has not taken yet. Cut() closes both ends like a lost connection.
class PipeEnd final : public rtc::DataChannel {
 public:
  explicit PipeEnd(std::string label) : label_(std::move(label)) {}
  ~PipeEnd() override { StopThread(); }

  // Each end holds its partner only weakly, so either end can be destroyed while the other lives.
  // Each end gets its own delivery thread.
  static std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> Make() {
    auto a = std::make_shared<PipeEnd>("files");
    auto b = std::make_shared<PipeEnd>("files");
    a->other_ = b;
    b->other_ = a;
    a->thread_ = std::thread([p = a.get()] { p->Run(); });
    b->thread_ = std::thread([p = b.get()] { p->Run(); });
    return {a, b};
  }

  void onOpen(OpenHandler cb) override { Set(open_, std::move(cb)); }
  void onClosed(ClosedHandler cb) override { Set(closed_, std::move(cb)); }
  void onMessage(MessageHandler cb) override { Set(message_, std::move(cb)); }
  void onBufferedAmountLow(BufferedAmountLowHandler cb) override { Set(low_, std::move(cb)); }
  // Sees every message this end receives, before its handler does.
  void SetTap(MessageHandler cb) { Set(tap_, std::move(cb)); }
  // Fails while this end is not open or its partner is gone. Otherwise the data is queued at the
  // partner.
  bool send(std::string_view data, bool binary) override {
    auto other = other_.lock();
    if (!isOpen_ || !other) return false;
    // Counts each binary message's bytes past its first four. The resume test compares this total
    // with the file size.
    if (binary) payloadBytes += data.size() - 4;
    // A countdown to the send that cuts: with 30, sends 1 to 29 are delivered and the 30th cuts
    // both ends and returns false.
    if (afterSends > 0 && --afterSends == 0) {
      Cut();
      return false;
    }
    other->Push(std::string(data), binary);
    return true;
  }
  bool isOpen() const override { return isOpen_; }
  std::string label() const override { return label_; }
  // Bytes queued at the partner that its handler has not finished with yet.
  uint64_t bufferedAmount() const override {
    auto other = other_.lock();
    return other ? other->queuedBytes_.load() : 0;
  }
  // The threshold is ignored: the sender's low handler runs after every delivery (see Run).
  void setBufferedAmountLowThreshold(uint64_t) override {}
  void close() override { Cut(); }

  // Test side.
  void Open() {
    isOpen_ = true;
    Call(open_);
  }
  // Marks both ends cut. The exchange fires each end's closed handler at most once, even if Cut
  // runs again or the end was never opened.
  void Cut() {
    auto other = other_.lock();
    for (PipeEnd* end : {this, other.get()}) {
      if (!end) continue;
      end->cut_ = true;
      if (!end->isOpen_.exchange(false)) continue;
      end->Call(end->closed_);
    }
  }
  std::atomic<uint64_t> payloadBytes{0};
  // Cut the pipe at this send (0: never).
  std::atomic<int> afterSends{0};

 private:
  template <typename F>
  void Set(F& slot, F cb) {
    std::lock_guard<std::mutex> lock(handlersMutex_);
    slot = std::move(cb);
  }
  template <typename F>
  void Call(F& slot) {
    F cb;
    {
      std::lock_guard<std::mutex> lock(handlersMutex_);
      cb = slot;
    }
    if (cb) cb();
  }
  void Push(std::string data, bool binary) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queuedBytes_ += data.size();
    queue_.push_back({std::move(data), binary});
    cv_.notify_all();
  }
  // Delivers in queue order. stop_ is checked before the queue, so messages still pending at
  // destruction are dropped.
  void Run() {
    for (;;) {
      std::pair<std::string, bool> item;
      {
        std::unique_lock<std::mutex> lock(queueMutex_);
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      MessageHandler cb, tap;
      {
        std::lock_guard<std::mutex> lock(handlersMutex_);
        cb = message_;
        tap = tap_;
      }
      if (tap) tap(item.first, item.second);
      // What was sent before a cut still arrives; the receiving end need not
      // be open yet (its partner may have opened and sent first).
      if (cb) cb(item.first, item.second);
      // The count drops only after the handler returns, so bufferedAmount still includes the
      // message being handled.
      queuedBytes_ -= item.first.size();
      auto other = other_.lock();
      // The partner is the sender of this message, so its low handler learns that room was freed.
      if (other) other->Call(other->low_);
    }
  }
  void StopThread() {
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      stop_ = true;
    }
    cv_.notify_all();
    // The last reference may go on the delivery thread itself.
    if (thread_.joinable()) {
      // Joining from the delivery thread itself would throw std::system_error.
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
      else
        thread_.join();
    }
  }

  const std::string label_;
  std::weak_ptr<PipeEnd> other_;
  std::atomic<bool> isOpen_{false};
  std::atomic<bool> cut_{false};
  std::mutex handlersMutex_;
  OpenHandler open_;
  ClosedHandler closed_;
  MessageHandler message_;
  MessageHandler tap_;
  BufferedAmountLowHandler low_;
  std::mutex queueMutex_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, bool>> queue_;
  std::atomic<uint64_t> queuedBytes_{0};
  // Guarded by queueMutex_ and read in the wait predicate.
  bool stop_ = false;
  std::thread thread_;
};

// A fake connection whose "files" channel is one end of a pipe.
class PipeConnection final : public FakePeerConnection {
 public:
  using FakePeerConnection::FakePeerConnection;
  // Every call ignores the label and makes a fresh pair. The test hands partnerEnd to the host
  // connection as its incoming channel, and channelMade lets tests wait until a rebuild has asked
  // for a channel.
  std::shared_ptr<rtc::DataChannel> createDataChannel(const std::string& label) override {
    auto [mine, theirs] = PipeEnd::Make();
    (void)label;
    own = mine;
    partnerEnd = theirs;
    channelMade = true;
    return mine;
  }
  std::atomic<bool> channelMade{false};
  std::shared_ptr<PipeEnd> own;
  std::shared_ptr<PipeEnd> partnerEnd;
};

// Every connection one side's backend created, in order. Last is the newest (after a rebuild), and
// Count tells how many were made.
struct Connections {
  std::mutex mutex;
  std::vector<std::shared_ptr<PipeConnection>> list;
  std::shared_ptr<PipeConnection> Last() {
    std::lock_guard<std::mutex> lock(mutex);
    return list.empty() ? nullptr : list.back();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return list.size();
  }
};

// The shared Connections outlives the link's copy of the backend, so tests can inspect connections
// the link has dropped.
PeerBackend PipeBackend(std::shared_ptr<Connections> connections) {
  PeerBackend b;
  b.makeConfiguration = testing::FakeConfiguration;
  b.createConnection = [connections](const rtc::Configuration& c) -> std::shared_ptr<rtc::PeerConnection> {
    auto pc = std::make_shared<PipeConnection>(c);
    std::lock_guard<std::mutex> lock(connections->mutex);
    connections->list.push_back(pc);
    return pc;
  };
  return b;
}

// A minimal description holding only a sha-256 fingerprint line. Handshake crosses them, viewer
// VV:01 and host HH:02.
rtc::Description Sdp(const std::string& type, const std::string& fingerprint) {
  return {type, "v=0\r\na=fingerprint:sha-256 " + fingerprint + "\r\n"};
}

// A missing file reads as an empty string, so polling for content can start before the file
// exists.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text messages one end of a pipe receives (the recorder shares the
// inbox: the pipe may still deliver after a test's body has ended).
struct Inbox : std::enable_shared_from_this<Inbox> {
  std::mutex mutex;
  std::vector<Json> messages;
  // Binary and unparsable messages are skipped. Only JSON text messages are kept.
  rtc::DataChannel::MessageHandler Recorder() {
    return [self = shared_from_this()](std::string_view data, bool binary) {
      if (binary) return;
      auto parsed = ParseJson(data);
      if (!parsed) return;
      std::lock_guard<std::mutex> lock(self->mutex);
      self->messages.push_back(*parsed);
    };
  }
  std::vector<Json> Ops(const std::string& op) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Json> out;
    for (const auto& m : messages)
      if (GetString(m, "op") == op) out.push_back(m);
    return out;
  }
  bool Has(const std::string& op) { return !Ops(op).empty(); }
};

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A viewer and an app with their files links, connected through pipes.
class FilesLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME points into the temporary root while the test runs, so anything the links keep under
    // home stays there.
    const char* old = getenv("HOME");
    if (old) oldHome_ = old;
    setenv("HOME", (temp_.root() / "home").c_str(), 1);
    hostDest_ = temp_.root() / "host-dest";
    viewerDest_ = temp_.root() / "viewer-dest";
    source_ = temp_.root() / "source";
    for (const auto& d : {hostDest_, viewerDest_, source_}) fs::create_directories(d);
    // Both sides get the same 32-byte key, so each can verify the other's proof.
    const std::string key(32, 'k');
    hostE2e_.Set(AsBytes(key), "nh", "nv");
    viewerE2e_.Set(AsBytes(key), "nh", "nv");
  }
  void TearDown() override {
    DropLinks();
    // HOME is restored only if it was set before.
    if (!oldHome_.empty()) setenv("HOME", oldHome_.c_str(), 1);
  }

  // Shuts both links down before they go (their channels' threads may still
  // be delivering).
  void DropLinks() {
    for (auto* link : {&viewer_, &host_}) {
      if (*link) (*link)->Shutdown();
    }
    std::this_thread::sleep_for(50ms);
    viewer_.reset();
    host_.reset();
  }

  void MakeLinks(SenderTimings timings = {}) {
    DropLinks();
    FilesLinkPorts h;
    h.role = Role::Host;
    h.signalling = &hostSignals_;
    h.backend = PipeBackend(hostConnections_);
    h.e2e = &hostE2e_;
    h.session = &hostSession_;
    // These ports read atomics on each call, so a test can flip them while the links run.
    h.incomingSession = [this] { return incoming_.load(); };
    h.mayServe = [this] { return mayServe_.load(); };
    h.relayRequested = [] { return false; };
    // Every incoming file goes to hostDest_, whatever name is asked.
    h.hostDestination = [this](const std::string&) { return hostDest_; };
    // Runs on a link thread, hence mutex_.
    h.fileReceived = [this](const fs::path& p) {
      std::lock_guard<std::mutex> lock(mutex_);
      hostReceived_.push_back(p);
    };
    h.senderTimings = timings;
    host_ = std::make_shared<FilesLink>(h);
    MakeViewer(timings);
  }

  // The viewer's link (a new one is the partner of a new session).
  void MakeViewer(SenderTimings timings = {}) {
    // Each call makes a fresh link for a new partner. Clearing filesVerified makes it start
    // unverified.
    if (viewer_) viewer_->Shutdown();
    viewer_.reset();
    viewerE2e_.filesVerified = false;
    FilesLinkPorts v;
    v.role = Role::Viewer;
    v.signalling = &viewerSignals_;
    v.backend = PipeBackend(viewerConnections_);
    v.e2e = &viewerE2e_;
    v.session = &viewerSession_;
    v.relayRequested = [this] { return viewerRelay_.load(); };
    v.windowEvent = [this](Json event) {
      std::lock_guard<std::mutex> lock(mutex_);
      windowEvents_.push_back(std::move(event));
    };
    v.senderTimings = timings;
    // A short rebuild delay keeps the rebuild tests quick.
    v.rebuildDelay = 10ms;
    viewer_ = std::make_shared<FilesLink>(v);
    viewer_->SetReceiveFolder(viewerDest_);
  }

  // The viewer offers (or has just rebuilt); the app answers; the channel opens.
  void Handshake(bool viewerStarts = true) {
    if (viewerStarts) {
      ASSERT_TRUE(viewer_->StartFilesConnection(true));
    }
    // With viewerStarts false, this uses the viewer's newest connection, from a rebuild or a start
    // done by the caller.
    auto vpc = viewerConnections_->Last();
    ASSERT_TRUE(vpc && vpc->own);
    // The host creates its connection while handling the offer, so hpc exists only after this
    // call.
    ASSERT_TRUE(host_->HandleFilesSignal(Parsed(Json{{"type", "f-offer"}, {"sdp", "offer-sdp"}, {"relay", false}})));
    auto hpc = hostConnections_->Last();
    ASSERT_TRUE(hpc);
    vpc->local = Sdp("offer", "VV:01");
    vpc->remote = Sdp("answer", "HH:02");
    hpc->local = Sdp("answer", "HH:02");
    hpc->remote = Sdp("offer", "VV:01");
    // The fake connections do not negotiate, so the descriptions and the channel are set by hand.
    // The partner end is opened before the viewer's own end.
    hpc->FireDataChannel(vpc->partnerEnd);
    vpc->partnerEnd->Open();
    vpc->own->Open();
  }
  void Connect() {
    Handshake();
    ASSERT_TRUE(viewer_->WaitFilesReady(10s));
    ASSERT_TRUE(host_->WaitFilesReady(10s));
  }

  void Write(const fs::path& rel, const std::string& content) {
    fs::create_directories((source_ / rel).parent_path());
    std::ofstream(source_ / rel, std::ios::binary) << content;
  }
  std::vector<Json> WindowEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    return windowEvents_;
  }

  testing::TempHome temp_;
  std::string oldHome_;
  fs::path hostDest_, viewerDest_, source_;
  E2eContext hostE2e_, viewerE2e_;
  SessionState hostSession_, viewerSession_;
  RecordingSignals hostSignals_, viewerSignals_;
  std::shared_ptr<Connections> hostConnections_ = std::make_shared<Connections>();
  std::shared_ptr<Connections> viewerConnections_ = std::make_shared<Connections>();
  std::atomic<bool> incoming_{true};
  std::atomic<bool> mayServe_{true};
  std::atomic<bool> viewerRelay_{false};
  std::mutex mutex_;
  std::vector<fs::path> hostReceived_;
  std::vector<Json> windowEvents_;
  std::shared_ptr<FilesLink> host_;
  std::shared_ptr<FilesLink> viewer_;
};

TEST_F(FilesLinkTest, ChannelIsUsableOnlyAfterBothProofs) {
  MakeLinks();
  viewer_->SetIceServers(Json::array({Json{{"urls", "stun:example.org"}}}));
  Connect();
  EXPECT_TRUE(hostE2e_.filesVerified);
  EXPECT_TRUE(viewerE2e_.filesVerified);
  const auto signals = viewerSignals_.Sent();
  EXPECT_TRUE(WaitUntil([&] { return !WindowEvents().empty(); }));
  EXPECT_EQ(WindowEvents().front(), (Json{{"op", "open"}}));

  // A session of a different key cannot verify, and its connection is closed.
  MakeLinks();
  // The viewer's key is replaced after MakeLinks, so the two sides' proofs no longer match.
  viewerE2e_.Set(AsBytes(std::string(32, 'x')), "nh", "nv");
  Handshake();
  EXPECT_FALSE(viewer_->WaitFilesReady(1s));
  EXPECT_FALSE(hostE2e_.filesVerified);
  EXPECT_TRUE(WaitUntil([&] { return hostConnections_->Last()->closed.load(); }));
}

TEST_F(FilesLinkTest, RelayOnlyViewerSignalsOnlyRelayedCandidates) {
  viewerRelay_ = true;
  MakeLinks();
  ASSERT_TRUE(viewer_->StartFilesConnection(true));
  auto vpc = viewerConnections_->Last();
  EXPECT_EQ(vpc->config.iceTransportPolicy, rtc::TransportPolicy::Relay);
  // The local offer carries a host candidate in its SDP.
  vpc->FireLocalDescription({"offer", "v=0\r\na=candidate:1 1 udp 9 10.0.0.1 5000 typ host\r\na=setup:actpass\r\n"});
  vpc->FireLocalCandidate({"candidate:1 1 udp 9 10.0.0.1 5000 typ host", "0"});
  vpc->FireLocalCandidate({"candidate:2 1 udp 5 192.0.2.7 3478 typ relay raddr 0.0.0.0 rport 0", "0"});
  const auto sent = viewerSignals_.Sent();
  // Only the offer and the relay candidate are signalled. The host candidate is dropped both from
  // the SDP and as a separate candidate.
  ASSERT_EQ(sent.size(), 2u);
  const Json offer = *ParseJson(sent[0]);
  EXPECT_EQ(offer["type"], "f-offer");
  EXPECT_EQ(offer["relay"], true);
  EXPECT_EQ(offer["sdp"].get<std::string>().find("a=candidate"), std::string::npos);
  EXPECT_NE(sent[1].find("typ relay"), std::string::npos);
  // The app follows the viewer's request.
  ASSERT_TRUE(host_->HandleFilesSignal(Parsed(offer)));
  EXPECT_EQ(hostConnections_->Last()->config.iceTransportPolicy, rtc::TransportPolicy::Relay);
}

TEST_F(FilesLinkTest, OfferWithoutAcceptedSessionIsDropped) {
  MakeLinks();
  // With no incoming session, the f-offer is still taken as handled, but no connection is made.
  incoming_ = false;
  ASSERT_TRUE(viewer_->StartFilesConnection(true));
  EXPECT_TRUE(host_->HandleFilesSignal(Parsed(Json{{"type", "f-offer"}, {"sdp", "x"}})));
  EXPECT_EQ(hostConnections_->Count(), 0u);
  // A plain "offer" is not a files signal, so the link declines it.
  EXPECT_FALSE(host_->HandleFilesSignal(Parsed(Json{{"type", "offer"}, {"sdp", "x"}})));
  // A channel of another label is not attached.
  incoming_ = true;
  ASSERT_TRUE(host_->HandleFilesSignal(Parsed(Json{{"type", "f-offer"}, {"sdp", "x"}})));
  auto [a, b] = PipeEnd::Make();
  auto other = std::make_shared<PipeEnd>("control");
  hostConnections_->Last()->FireDataChannel(other);
  other->Open();
  // The channel labelled "control" opened, yet the files channel stays closed.
  EXPECT_FALSE(host_->ChannelOpen());
}

TEST_F(FilesLinkTest, RequestsNeedAnAcceptedSessionWithFilesAllowed) {
  MakeLinks();
  Connect();
  auto vpc = viewerConnections_->Last();
  std::vector<Json> replies;
  std::mutex repliesMutex;
  // Listen on the viewer end in place of its link.
  vpc->own->onMessage([&](std::string_view data, bool) {
    std::lock_guard<std::mutex> lock(repliesMutex);
    replies.push_back(*ParseJson(data));
  });
  auto count = [&] {
    std::lock_guard<std::mutex> lock(repliesMutex);
    return replies.size();
  };
  mayServe_ = false;
  for (const Json& request : {MakeList(""), MakeGet("/etc/passwd"), MakeFileHeader(5, "x", 1, std::string(64, 'a'), "")})
    vpc->own->send(SerializeFilesMessage(request), false);
  ASSERT_TRUE(WaitUntil([&] { return count() == 3; }));
  // Refusals echo the request's id: 0 for the listing, 5 for the file header.
  EXPECT_EQ(replies[0], MakeReady(0, kRefused, "no accepted session"));
  EXPECT_EQ(replies[2], MakeReady(5, kRefused, "no accepted session"));

  // Allowed: a listing, and the size limit of text messages.
  mayServe_ = true;
  vpc->own->send(SerializeFilesMessage(MakeList("")), false);
  ASSERT_TRUE(WaitUntil([&] { return count() == 4; }));
  EXPECT_EQ(replies[3]["op"], "listing");
  EXPECT_EQ(replies[3]["entries"][0]["name"], "/");
  for (size_t total : {kMaxFilesText + 1, kMaxFilesText}) {
    const std::string shell = SerializeFilesMessage(MakeList(""));
    // Pads the path so the serialized message is exactly total bytes. The assertion checks that
    // the padding added exactly its own length.
    const std::string padded = SerializeFilesMessage(MakeList(std::string(total - shell.size(), 'p')));
    ASSERT_EQ(padded.size(), total);
    vpc->own->send(padded, false);
  }
  ASSERT_TRUE(WaitUntil([&] { return count() == 5; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count(), 5u) << "only the message of 65536 bytes is answered";
}

TEST_F(FilesLinkTest, ListingOfAHugeFolderStaysReadable) {
  MakeLinks();
  Connect();
  const fs::path big = temp_.root() / "big";
  fs::create_directories(big);
  // 3000 long names are far more than one text message of kMaxFilesText can hold.
  for (int i = 0; i < 3000; ++i) std::ofstream(big / ("a-rather-long-file-name-number-" + std::to_string(i) + ".txt"));
  ASSERT_TRUE(viewer_->SendFilesMessage(MakeList(big.string())));
  // The first window event is "open"; the listing comes after it.
  ASSERT_TRUE(WaitUntil([&] { return WindowEvents().size() >= 2; }));
  const Json listing = WindowEvents().back();
  EXPECT_EQ(listing["op"], "listing");
  // The listing is trimmed to fit the limit but still keeps hundreds of entries.
  EXPECT_GT(listing["entries"].size(), 500u);
  EXPECT_LE(SerializeFilesMessage(listing).size(), kMaxFilesText);
}

TEST_F(FilesLinkTest, TreeSentToTheAppArrivesWhole) {
  MakeLinks();
  Connect();
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  Write("tree/empty.bin", "");
  Write("tree/sub/deep/big.bin", big);
  Write("tree/Grüße 日本.txt", "non-ascii");
  fs::create_directories(source_ / "tree" / "emptydir");
  // Symlinks, to a file and to a folder, must not be recreated at the destination.
  fs::create_symlink("/etc/hostname", source_ / "tree" / "link");
  fs::create_directory_symlink("/etc", source_ / "tree" / "dirlink");
  Write("single.txt", "one");
  // A file of the same name already exists, so the incoming copy must get a new name and leave
  // this one untouched.
  std::ofstream(hostDest_ / "single.txt") << "already here";

  viewer_->EnqueueSend(SendJob{{source_ / "tree", source_ / "single.txt"}, ""});
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    // Four files arrive: the empty file, the big file, the non-ASCII file and single.txt. The
    // empty folder and the links are not counted.
    return hostReceived_.size() == 4;
  }, 60s));
  EXPECT_EQ(ReadAll(hostDest_ / "tree/sub/deep/big.bin"), big);
  EXPECT_EQ(ReadAll(hostDest_ / "tree/empty.bin"), "");
  EXPECT_EQ(ReadAll(hostDest_ / "tree/Grüße 日本.txt"), "non-ascii");
  EXPECT_TRUE(fs::is_directory(hostDest_ / "tree/emptydir"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(hostDest_ / "tree/link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(hostDest_ / "tree/dirlink")));
  EXPECT_EQ(ReadAll(hostDest_ / "single (1).txt"), "one");
  EXPECT_EQ(ReadAll(hostDest_ / "single.txt"), "already here");
  EXPECT_TRUE(WaitUntil([&] { return viewer_->TransferStatus().text == "Sent single.txt (3 B, verified)"; }));
}

TEST_F(FilesLinkTest, GetFetchesOnlyWhatWasAskedFor) {
  MakeLinks();
  Connect();
  Write("remote/a.txt", "alpha");
  Write("remote/inner/b.txt", "beta");
  Write("other.txt", "never asked");
  // The trailing slash still lands the folder as "remote/" under the receive folder.
  ASSERT_TRUE(viewer_->SendFilesMessage(MakeGet((source_ / "remote").string() + "/")));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(viewerDest_ / "remote/inner/b.txt"); }, 30s));
  EXPECT_TRUE(WaitUntil([&] { return ReadAll(viewerDest_ / "remote/a.txt") == "alpha"; }));
  // The app pushing something the viewer never asked for is refused.
  host_->EnqueueSend(SendJob{{source_ / "other.txt"}, ""});
  // The app's one send worker handles jobs in order: once a later fetch has
  // arrived, the push before it was answered.
  Write("later.txt", "later");
  ASSERT_TRUE(viewer_->SendFilesMessage(MakeGet((source_ / "later.txt").string())));
  ASSERT_TRUE(WaitUntil([&] { return ReadAll(viewerDest_ / "later.txt") == "later"; }, 30s));
  EXPECT_FALSE(fs::exists(viewerDest_ / "other.txt"));
  for (auto& e : fs::recursive_directory_iterator(viewerDest_))
    EXPECT_NE(e.path().extension(), ".kvxpart") << e.path();
}

TEST_F(FilesLinkTest, CutTransferResumesOnTheRebuiltConnection) {
  SenderTimings timings;
  // A short pause after a lost connection keeps the test fast.
  timings.lostPause = 10ms;
  MakeLinks(timings);
  Connect();
  std::string content(4 * 1024 * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + (i >> 11));
  Write("movie.bin", content);
  auto first = viewerConnections_->Last();
  // Per the countdown in send, the 30th send cuts, so 29 messages leave before the cut.
  first->own->afterSends = 30;  // the file header and ~29 chunks of 64 KiB, then the cut
  viewer_->EnqueueSend(SendJob{{source_ / "movie.bin"}, ""});
  ASSERT_TRUE(WaitUntil([&] { return !first->own->isOpen(); }));
  // What left before the cut has reached the partial file.
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& e : fs::directory_iterator(hostDest_))
      if (e.path().extension() == ".kvxpart" && e.file_size() >= (1u << 20)) return true;
    return false;
  }));
  first->FireState(rtc::PeerState::Disconnected);
  // Two state changes of the same connection must cause only one rebuild, which the count check
  // below confirms.
  first->FireState(rtc::PeerState::Closed);  // same connection: one rebuild
  ASSERT_TRUE(WaitUntil([&] { return viewerConnections_->Count() == 2 && viewerConnections_->Last()->channelMade; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(viewerConnections_->Count(), 2u);
  Handshake(/*viewerStarts=*/false);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex_);
    return hostReceived_.size() == 1;
  }, 60s));
  EXPECT_EQ(ReadAll(hostDest_ / "movie.bin"), content);
  const uint64_t resent = viewerConnections_->Last()->own->payloadBytes;
  // Less than the whole file is resent, so the transfer resumed rather than restarted.
  EXPECT_LT(resent, content.size()) << "the second attempt starts where the first stopped";
  EXPECT_GT(resent, 0u);
}

TEST_F(FilesLinkTest, RebuildsAtMostFiveTimes) {
  MakeLinks();
  ASSERT_TRUE(viewer_->StartFilesConnection(true));
  for (int failure = 1; failure <= 7; ++failure) {
    const size_t before = viewerConnections_->Count();
    viewerConnections_->Last()->FireState(rtc::PeerState::Failed);
    // The first kMaxFilesRebuilds failures each bring a new connection with a channel. Failures
    // after that bring none.
    if (failure <= kMaxFilesRebuilds) {
      ASSERT_TRUE(WaitUntil([&] {
        return viewerConnections_->Count() == before + 1 && viewerConnections_->Last()->channelMade;
      })) << failure;
    } else {
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(viewerConnections_->Count(), before) << failure;
    }
  }
  // Nothing is rebuilt once the session ends.
  viewerSession_.BeginShutdown();
  // After one start and kMaxFilesRebuilds rebuilds, the link reports kMaxFilesRebuilds + 1.
  EXPECT_EQ(viewer_->RebuildCount(), kMaxFilesRebuilds + 1);
}

TEST_F(FilesLinkTest, StopFilesDeletesPartialFilesAndEmptiesTheQueue) {
  MakeLinks();
  Connect();
  // Feeding the receiver directly leaves a partial file: a 10-byte header with only 5 bytes of
  // data.
  host_->ReceiverForTests().OnFile(MakeFileHeader(1, "half.bin", 10, std::string(64, 'a'), ""));
  host_->ReceiverForTests().OnData(EncodeData(1, "12345"));
  ASSERT_EQ(std::distance(fs::directory_iterator(hostDest_), fs::directory_iterator()), 1);
  host_->StopFiles();
  EXPECT_TRUE(fs::is_empty(hostDest_));
  EXPECT_FALSE(host_->Usable());
  EXPECT_FALSE(hostE2e_.filesVerified);
}

// Closing the app (or the old process after a self-update restart) ends the
// send worker promptly, however the session stands: the worker waiting for a
// usable files channel (which used to wait out the 60 s, as only the session's
// end stopped it) and the worker hashing a large file both see the stop.
TEST_F(FilesLinkTest, ShutdownEndsTheSendWorkerPromptly) {
  Write("small.txt", "small");
  const fs::path huge = source_ / "huge.bin";
  std::ofstream(huge).close();
  // A 64 GiB sparse file takes little disk space but long to hash, so the worker is still busy
  // when Shutdown comes.
  fs::resize_file(huge, 64ull << 30);  // sparse: hashing it takes many seconds
  struct Case {
    const char* what;
    fs::path file;
  };
  for (const Case& c : {Case{"waiting for the channel", source_ / "small.txt"}, Case{"hashing", huge}}) {
    SenderTimings timings;
    timings.channelWait = 20s;
    // No handshake follows, so in the first case the worker waits for the channel for up to
    // channelWait.
    MakeLinks(timings);  // no files connection: the channel never becomes usable
    host_->EnqueueSend(SendJob{{c.file}, ""});
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(hostSession_.Ending());
    const auto start = std::chrono::steady_clock::now();
    host_->Shutdown();
    // Shutdown must stop the worker in either state well before channelWait runs out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.what;
  }
}

// A job of an ended session is not carried into the next one: the app was
// waiting for "ready" on a file the previous partner fetched when the session
// ended; the next partner is announced nothing of that job (it used to get
// the file's name, size and hash on the next attempt), and its own requests
// are served.
TEST_F(FilesLinkTest, AJobOfAnEndedSessionGoesNowhereElse) {
  MakeLinks();
  Connect();
  auto a = viewerConnections_->Last();
  // Partner A's side stops answering: the app's attempt waits for "ready".
  auto toA = std::make_shared<Inbox>();
  // Replacing A's handler leaves the host waiting for a "ready" that never comes.
  a->own->onMessage(toA->Recorder());
  Write("pair/one.txt", "first");
  Write("pair/two.txt", "second");
  ASSERT_TRUE(a->own->send(SerializeFilesMessage(MakeGet((source_ / "pair").string())), false));
  ASSERT_TRUE(WaitUntil([&] { return toA->Has("file"); }));
  EXPECT_EQ(toA->Ops("file").front()["rel"], "pair/one.txt");

  host_->StopFiles();  // session A ends
  MakeViewer();        // partner B
  ASSERT_TRUE(viewer_->StartFilesConnection(true));
  auto b = viewerConnections_->Last();
  auto toB = std::make_shared<Inbox>();
  // A tap rather than a handler: B's link still handles each message, while the test sees what the
  // host sent.
  b->own->SetTap(toB->Recorder());
  Handshake(/*viewerStarts=*/false);
  ASSERT_TRUE(viewer_->WaitFilesReady(10s));
  ASSERT_TRUE(host_->WaitFilesReady(10s));
  // Gives the host's send worker time to announce anything left from A's job.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(toB->Ops("file").empty()) << toB->Ops("file").front().dump();
  EXPECT_TRUE(toB->Ops("mkdir").empty());
  // A saw only the first file of its fetch; the second was never announced to anyone.
  EXPECT_EQ(toA->Ops("file").size(), 1u);

  // B's own request goes through.
  Write("b.txt", "for B");
  ASSERT_TRUE(viewer_->SendFilesMessage(MakeGet((source_ / "b.txt").string())));
  ASSERT_TRUE(WaitUntil([&] { return ReadAll(viewerDest_ / "b.txt") == "for B"; }, 30s));
  ASSERT_EQ(toB->Ops("file").size(), 1u);
  EXPECT_EQ(toB->Ops("file").front()["rel"], "b.txt");
}

}  // namespace
}  // namespace morvanta
