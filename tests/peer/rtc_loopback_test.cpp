// Two real connections in one process, signalling passed directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "peer/rtc.h"
#include "peer/rtc_native_runner.h"
#include "rtc_test_util.h"

namespace morvanta::rtc {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The four labels every Pair opens, in creation order.
const std::vector<std::string> kLabels = {"control", "video", "input", "clip"};

// A connected pair with the session's four channels: `offer` created them,
// `answer` received them.
struct Pair {
  // offerer creates the channels and the offer; answerer learns of the channels through theirs.
  std::shared_ptr<PeerConnection> offerer, answerer;
  std::map<std::string, std::shared_ptr<DataChannel>> mine;  // offerer's channels
  ChannelCatch theirs;
  // Per label, inMine collects what arrives on the offerer's channels and inTheirs what arrives on
  // the answerer's.
  std::map<std::string, std::unique_ptr<Inbox>> inMine, inTheirs;
  std::vector<std::string> order;
  // Each side's outgoing signals, which the tests read for the descriptions and candidates that
  // went out.
  std::shared_ptr<SignalLog> offererLog = std::make_shared<SignalLog>();
  std::shared_ptr<SignalLog> answererLog = std::make_shared<SignalLog>();

  // If either creation fails, the pair stays without channels and Connect returns false.
  explicit Pair(const Configuration& config = LoopbackConfig(), bool relayOnly = false) {
    offerer = CreatePeerConnection(config);
    answerer = CreatePeerConnection(config);
    if (!offerer || !answerer) return;
    for (const auto& l : kLabels) {
      inMine[l] = std::make_unique<Inbox>();
      inTheirs[l] = std::make_unique<Inbox>();
    }
    // Attached before signalling is wired and before the offerer creates any channel, so the
    // answerer's channel event cannot come before its handler.
    theirs.Attach(answerer, [this](const std::shared_ptr<DataChannel>& ch) {
      // Handlers set here must see the channel's open and first message.
      auto it = inTheirs.find(ch->label());
      if (it != inTheirs.end()) it->second->Attach(ch);
    });
    Wire(offerer, answerer, relayOnly, offererLog, answererLog);
    for (const auto& l : kLabels) {
      auto ch = offerer->createDataChannel(l);
      // A failed creation leaves mine short, which Connect detects by its size.
      if (!ch) return;
      inMine[l]->Attach(ch);
      mine[l] = ch;
    }
  }
  // Both connections are closed on destruction; one that was never created is skipped.
  ~Pair() {
    if (offerer) offerer->close();
    if (answerer) answerer->close();
  }
  // Setting the offerer's local description starts the offer, and the signalling wired in the
  // constructor carries the rest. Returns true once every label is open on both ends within bound,
  // 10 s by default.
  bool Connect(std::chrono::milliseconds bound = 10s) {
    if (!offerer || !answerer || mine.size() != kLabels.size()) return false;
    if (!offerer->setLocalDescription()) return false;
    return WaitUntil(
        [&] {
          for (const auto& l : kLabels) {
            auto ch = theirs.Get(l);
            if (!mine[l]->isOpen() || !ch || !ch->isOpen()) return false;
          }
          return true;
        },
        bound);
  }
};

// Deterministic bytes: byte i is (i*131 + seed*7) mod 256. For example, size 3 with seed 1 gives
// 7, 138, 13, so different seeds give messages that can be told apart.
std::string Payload(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xff);
  return s;
}

TEST(RtcLoopback, ChannelsArriveWithTheirLabelsAndOpenOnBothSides) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  // The answerer saw exactly the four channels and no extra one.
  EXPECT_EQ(p.theirs.Count(), kLabels.size());
  for (const auto& l : kLabels) {
    auto ch = p.theirs.Get(l);
    ASSERT_TRUE(ch) << l;
    EXPECT_EQ(ch->label(), l);
    EXPECT_TRUE(ch->isOpen());
    EXPECT_TRUE(p.mine[l]->isOpen());
  }
}

TEST(RtcLoopback, MessagesCrossInOrderBothWaysTextAndBinary) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  // Sizes from one byte to the largest message a channel takes.
  const std::vector<size_t> sizes = {1, 2, 1000, 60000, 65536, 200000, kMaxMessageSize};
  // Each entry holds the payload and whether it is sent as binary.
  std::vector<std::pair<std::string, bool>> sent;
  for (int round = 0; round < 3; ++round) {
    for (size_t size : sizes) {
      // Entries alternate by position: even ones are binary with Payload bytes, odd ones are text
      // of one letter that changes each round.
      const bool binary = (sent.size() % 2) == 0;
      std::string data = binary ? Payload(size, static_cast<int>(sent.size())) : std::string(size, 'a' + round);
      sent.emplace_back(std::move(data), binary);
    }
  }
  auto toAnswerer = p.mine["video"];
  auto toOfferer = p.theirs.Get("video");
  for (const auto& [data, binary] : sent) {
    // Before each send, the offerer's queue must have room for the whole message, so no send is
    // refused because the buffer is full.
    ASSERT_TRUE(WaitUntil([&] { return toAnswerer->bufferedAmount() + data.size() <= kMaxBufferedAmount; }));
    ASSERT_TRUE(toAnswerer->send(data, binary));
    ASSERT_TRUE(toOfferer->send(data, binary));
  }
  // 21 messages (3 rounds of 7 sizes) are expected on each side.
  ASSERT_TRUE(WaitUntil([&] { return p.inTheirs["video"]->Count() == sent.size(); }));
  ASSERT_TRUE(WaitUntil([&] { return p.inMine["video"]->Count() == sent.size(); }));
  for (auto* inbox : {p.inTheirs["video"].get(), p.inMine["video"].get()}) {
    std::lock_guard lock(inbox->mutex);
    for (size_t i = 0; i < sent.size(); ++i) {
      // The binary flag and the exact bytes must both match at the same index, which also checks
      // the order.
      EXPECT_EQ(inbox->messages[i].second, sent[i].second) << i;
      EXPECT_TRUE(inbox->messages[i].first == sent[i].first) << "message " << i << " differs";
    }
  }
  // Other channels saw none of it.
  EXPECT_EQ(p.inTheirs["control"]->Count(), 0u);
}

// Both ends announce the 256 KiB they accept; a partner that announces less
// (or nothing, as a standard peer reads it: 64 KiB) never gets a larger message.
TEST(RtcLoopback, DescriptionsAnnounceTheMessageSizeAndSendHonoursThePartners) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  for (auto* log : {p.offererLog.get(), p.answererLog.get()}) {
    auto descriptions = log->Descriptions();
    ASSERT_EQ(descriptions.size(), 1u);
    // 262144 bytes is 256 KiB.
    EXPECT_NE(descriptions[0].sdp.find("a=max-message-size:262144\r\n"), std::string::npos) << descriptions[0].sdp;
  }
  EXPECT_NE(p.offerer->localDescription()->sdp.find("a=max-message-size:262144"), std::string::npos);

  struct Case {
    const char* name;
    std::string announced;  // the answer's attribute line, "" for none
    size_t limit;
  };
  const Case cases[] = {
      {"nothing announced", "", 65536},
      {"100000 announced", "a=max-message-size:100000", 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inbox inbox;  // outlives the connections, whose callbacks fill it
    ChannelCatch theirs;
    // A fresh pair for each case, wired by hand so that the answer can be rewritten before it
    // reaches the offerer.
    auto offerer = CreatePeerConnection(LoopbackConfig());
    auto answerer = CreatePeerConnection(LoopbackConfig());
    ASSERT_TRUE(offerer && answerer);
    ForwardSignals(offerer, SinkFor(answerer));
    SignalSink toOfferer = SinkFor(offerer);
    // Removes any max-message-size line from the answer and appends the case's own line, so the
    // offerer sees only what the case announces.
    toOfferer.description = [plain = toOfferer.description, announced = c.announced](const Description& d) {
      Description rewritten = d;
      std::string& sdp = rewritten.sdp;
      const size_t at = sdp.find("a=max-message-size:");
      // Erases from the attribute up to and including its CRLF.
      if (at != std::string::npos) sdp.erase(at, sdp.find("\r\n", at) + 2 - at);
      if (!announced.empty()) sdp += announced + "\r\n";
      plain(rewritten);
    };
    ForwardSignals(answerer, toOfferer);
    theirs.Attach(answerer, [&inbox](const std::shared_ptr<DataChannel>& ch) { inbox.Attach(ch); });
    auto ch = offerer->createDataChannel("files");
    ASSERT_TRUE(ch);
    ASSERT_TRUE(offerer->setLocalDescription());
    ASSERT_TRUE(WaitUntil([&] { return ch->isOpen() && inbox.Opened(); }));
    // One byte over the partner's limit is refused and the channel stays open; exactly the limit
    // goes through whole. For example, 65537 bytes are refused and 65536 bytes arrive.
    EXPECT_FALSE(ch->send(std::string(c.limit + 1, 'x'), true));
    EXPECT_TRUE(ch->isOpen());
    EXPECT_TRUE(ch->send(std::string(c.limit, 'y'), true));
    ASSERT_TRUE(WaitUntil([&] { return inbox.Count() == 1; }));
    {
      std::lock_guard lock(inbox.mutex);
      EXPECT_EQ(inbox.messages[0].first.size(), c.limit);
    }
    offerer->close();
    answerer->close();
  }
}

TEST(RtcLoopback, SendRefusesOversizedMessagesAndClosedChannels) {
  Pair p;
  auto ch = p.mine["control"];
  ASSERT_TRUE(ch);
  // Before Connect no channel is open, so a send fails.
  EXPECT_FALSE(ch->isOpen());
  EXPECT_FALSE(ch->send("early", false)) << "not open yet";
  ASSERT_TRUE(p.Connect());
  // One byte over kMaxMessageSize is refused.
  EXPECT_FALSE(ch->send(std::string(kMaxMessageSize + 1, 'x'), true));
  EXPECT_TRUE(ch->isOpen()) << "a refused message must not close the channel";
  EXPECT_TRUE(ch->send("after", false));
  ASSERT_TRUE(WaitUntil([&] { return p.inTheirs["control"]->Count() == 1; }));
  ch->close();
  // A channel closed on one side is seen as closed by both inboxes.
  ASSERT_TRUE(WaitUntil([&] { return p.inMine["control"]->Closed() && p.inTheirs["control"]->Closed(); }));
  EXPECT_FALSE(ch->isOpen());
  EXPECT_FALSE(ch->send("late", false));
  EXPECT_TRUE(p.mine["video"]->isOpen()) << "closing one channel leaves the others";
}

TEST(RtcLoopback, FullQueueRefusesInsteadOfClosingAndDrainsWithLowEvent) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  auto ch = p.mine["video"];
  std::atomic<int> lowEvents{0};
  // The low event is tied to a 1 MiB threshold.
  ch->setBufferedAmountLowThreshold(1024 * 1024);
  ch->onBufferedAmountLow([&] { ++lowEvents; });
  // Faster than loopback drains: the queue reaches its limit.
  const std::string block = Payload(kMaxMessageSize, 1);
  size_t accepted = 0;
  bool refused = false;
  // At most 400 blocks of the largest message size are sent; the loop stops at the first refusal.
  for (int i = 0; i < 400 && !refused; ++i) {
    if (ch->send(block, true)) {
      ++accepted;
    } else {
      refused = true;
    }
  }
  ASSERT_TRUE(refused) << "the queue never filled";
  // A refusal keeps the queue within kMaxBufferedAmount and leaves the channel open.
  EXPECT_LE(ch->bufferedAmount(), kMaxBufferedAmount);
  EXPECT_TRUE(ch->isOpen());
  // On a busy machine the queue may have dipped below the threshold while it
  // was being filled; the event that counts is the one after the refusal.
  const int lowBefore = lowEvents.load();
  ASSERT_TRUE(WaitUntil([&] { return lowEvents > lowBefore; }, 20s));
  // After the low event, the queue is at or below the 1 MiB threshold.
  EXPECT_LE(ch->bufferedAmount(), 1024u * 1024u);
  EXPECT_TRUE(ch->send("still open", false));
  // The receiver gets every accepted block plus the final text, with the text last; the refused
  // block never arrives.
  ASSERT_TRUE(WaitUntil([&] { return p.inTheirs["video"]->Count() == accepted + 1; }, 20s));
  std::lock_guard lock(p.inTheirs["video"]->mutex);
  EXPECT_EQ(p.inTheirs["video"]->messages.back().first, "still open");
}

TEST(RtcLoopback, DescriptionsCarryDtlsFingerprints) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  // Extracts the sha-256 fingerprint line up to its CR, or an empty string when there is no
  // description or no such line.
  auto fingerprint = [](const std::optional<Description>& d) {
    if (!d) return std::string();
    const auto at = d->sdp.find("a=fingerprint:sha-256 ");
    if (at == std::string::npos) return std::string();
    return d->sdp.substr(at, d->sdp.find('\r', at) - at);
  };
  const auto offer = p.offerer->localDescription();
  const auto answer = p.answerer->localDescription();
  ASSERT_TRUE(offer && answer);
  EXPECT_EQ(offer->type, "offer");
  EXPECT_EQ(answer->type, "answer");
  EXPECT_FALSE(fingerprint(offer).empty());
  EXPECT_FALSE(fingerprint(answer).empty());
  EXPECT_NE(fingerprint(offer), fingerprint(answer)) << "each connection has its own certificate";
  // Each side sees the other's description as its remote one.
  EXPECT_EQ(fingerprint(p.answerer->remoteDescription()), fingerprint(offer));
  EXPECT_EQ(fingerprint(p.offerer->remoteDescription()), fingerprint(answer));
  // What was signalled is what the connection holds, apart from candidates.
  const auto signalled = p.offererLog->Descriptions();
  ASSERT_EQ(signalled.size(), 1u);
  // The offer that was signalled carries the same fingerprint as the one the offerer holds.
  EXPECT_EQ(fingerprint(signalled[0]), fingerprint(offer));
}

TEST(RtcLoopback, SelectedPairIsHostToHostOnLoopback) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  for (const auto& pc : {p.offerer, p.answerer}) {
    auto pair = pc->getSelectedCandidatePair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->local.type, "host");
    EXPECT_EQ(pair->remote.type, "host");
    EXPECT_TRUE(IsLoopbackAddress(pair->local.address)) << pair->local.address;
    EXPECT_TRUE(IsLoopbackAddress(pair->remote.address)) << pair->remote.address;
  }
  // Signalled as SDP attribute text, and only on loopback.
  const auto candidates = p.offererLog->Candidates();
  EXPECT_FALSE(candidates.empty());
  for (const auto& c : candidates) {
    // rfind at position 0 is a prefix test: each candidate starts with "candidate:" and names a
    // media id.
    EXPECT_EQ(c.candidate.rfind("candidate:", 0), 0u) << c.candidate;
    EXPECT_FALSE(c.mid.empty());
    std::istringstream fields(c.candidate);
    std::string foundation, component, protocol, priority, address;
    // Reads the SDP candidate fields in order; the fifth one is the address.
    fields >> foundation >> component >> protocol >> priority >> address;
    EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << c.candidate;
    EXPECT_EQ(protocol, "udp") << c.candidate;
  }
}

TEST(RtcLoopback, StatesAreReportedInOrderAndCloseReportsClosedOnce) {
  std::mutex m;
  std::vector<PeerState> states;
  Pair p;
  // The handler is set before Connect, so the first state it records is Connecting.
  p.offerer->onStateChange([&](PeerState s) {
    std::lock_guard lock(m);
    states.push_back(s);
  });
  ASSERT_TRUE(p.Connect());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(m);
    return !states.empty() && states.back() == PeerState::Connected;
  }));
  // A second close must not report Closed again.
  p.offerer->close();
  p.offerer->close();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(m);
    return states.back() == PeerState::Closed;
  }));
  // An extra wait, so that a late second Closed would arrive before the count.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(m);
  EXPECT_EQ(std::count(states.begin(), states.end(), PeerState::Closed), 1);
  EXPECT_EQ(states.front(), PeerState::Connecting);
  EXPECT_TRUE(p.inMine["control"]->Closed());
  // A closed connection refuses new channels.
  EXPECT_FALSE(p.offerer->createDataChannel("late"));
}

TEST(RtcLoopback, CallbacksMayCallBlockingMethodsAndDropTheirConnection) {
  Pair p;
  std::atomic<bool> gotPair{false};
  auto offerer = p.offerer;
  // The callback keeps its own copy of the offerer's pointer, so the blocking call inside it does
  // not depend on the Pair.
  p.mine["control"]->onOpen([&, offerer] {
    // On the callback thread: a blocking call into the connection.
    auto pair = offerer->getSelectedCandidatePair();
    gotPair = pair.has_value();
  });
  ASSERT_TRUE(p.Connect());
  ASSERT_TRUE(WaitUntil([&] { return gotPair.load(); }));
  // The last reference goes inside a callback of the connection itself.
  std::atomic<bool> dropped{false};
  // The answerer is moved into a holder owned by the callback, so the Pair no longer owns it and
  // the reset inside onMessage drops the test's last reference.
  auto holder = std::make_shared<std::shared_ptr<PeerConnection>>(std::move(p.answerer));
  p.theirs.Get("control")->onMessage([holder, &dropped](std::string_view, bool) {
    holder->reset();
    dropped = true;
  });
  ASSERT_TRUE(p.mine["control"]->send("bye", false));
  ASSERT_TRUE(WaitUntil([&] { return dropped.load(); }));
}

TEST(RtcLoopback, CandidatesBeforeTheRemoteDescriptionAreKept) {
  auto a = CreatePeerConnection(LoopbackConfig());
  auto b = CreatePeerConnection(LoopbackConfig());
  ASSERT_TRUE(a && b);
  // a's candidates reach b at once; a's description only when released.
  std::mutex m;
  std::optional<Description> held;
  // a's description is held back instead of forwarded, while its candidates go straight to b.
  a->onLocalDescription([&](const Description& d) {
    std::lock_guard lock(m);
    held = d;
  });
  // b must accept each candidate even though it has no remote description yet.
  a->onLocalCandidate([b](const Candidate& c) { EXPECT_TRUE(b->addRemoteCandidate(c)); });
  ForwardSignals(b, SinkFor(a));
  Inbox inbox;
  ChannelCatch caught;
  caught.Attach(b, [&](const std::shared_ptr<DataChannel>& ch) { inbox.Attach(ch); });
  auto ch = a->createDataChannel("control");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(a->setLocalDescription());
  std::this_thread::sleep_for(500ms);  // let a gather and signal its candidates
  Description offer;
  {
    std::lock_guard lock(m);
    ASSERT_TRUE(held);
    offer = *held;
  }
  offer.sdp = StripCandidates(offer.sdp);  // only the early trickled ones can connect
  // b answers, and ForwardSignals carries its answer and candidates to a.
  ASSERT_TRUE(b->setRemoteDescription(offer));
  ASSERT_TRUE(b->setLocalDescription());
  // The channel can open only over the candidates that arrived before the description.
  EXPECT_TRUE(WaitUntil([&] { return inbox.Opened(); }));
  a->close();
  b->close();
}

TEST(RtcLoopback, RejectsMalformedSignalling) {
  auto a = CreatePeerConnection(LoopbackConfig());
  ASSERT_TRUE(a);
  // Malformed text and an unknown type both fail, and neither leaves a remote description set.
  EXPECT_FALSE(a->setRemoteDescription({"offer", "not sdp"}));
  EXPECT_FALSE(a->setRemoteDescription({"bogus", "v=0\r\n"}));
  EXPECT_FALSE(a->remoteDescription());
  a->close();
}

TEST(RtcLoopback, CleanupClosesLiveConnectionsWithinItsBound) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  std::atomic<bool> closed{false};
  p.offerer->onStateChange([&](PeerState s) {
    if (s == PeerState::Closed) closed = true;
  });
  // The program allows 1 s; a loaded sanitizer build needs more room.
  EXPECT_TRUE(Cleanup(5000ms));
  EXPECT_TRUE(WaitUntil([&] { return closed.load(); }));
  // The old objects are inert, and the factory starts again on demand.
  EXPECT_FALSE(p.mine["control"]->send("x", false));
  EXPECT_FALSE(p.offerer->getSelectedCandidatePair());
  EXPECT_FALSE(p.offerer->createDataChannel("x"));
  Pair again;
  EXPECT_TRUE(again.Connect());
  EXPECT_TRUE(Cleanup(5000ms));
  EXPECT_TRUE(Cleanup(5000ms)) << "a second clean-up has nothing to do";
}

TEST(RtcLoopback, CleanupReturnsAfterTheCallbackThreadsOfGoneConnectionsEnded) {
  {
    Pair p;
    ASSERT_TRUE(p.Connect());
  }
  // Runs after the pair's connections have gone out of scope.
  ASSERT_TRUE(Cleanup(5000ms));
  // None of them can still be ending (and leave state behind) when the
  // process exits after this.
  EXPECT_TRUE(native::JoinStoppedRunners(std::chrono::steady_clock::now()));
}

TEST(RtcRunner, AStoppedThreadCountsUntilItsRunningTaskEnds) {
  std::atomic<bool> running{false}, release{false};
  {
    // The runner is stopped and destroyed while its task is still blocked waiting for release.
    native::Runner d;
    d.Post([&] {
      running = true;
      while (!release) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
    d.Stop();
    // A task posted after Stop must never run; the failure fires only if it does.
    d.Post([] { ADD_FAILURE() << "a task posted after Stop ran"; });
  }
  // With the task still blocked, joining with a deadline 50 ms ahead returns false.
  EXPECT_FALSE(native::JoinStoppedRunners(std::chrono::steady_clock::now() + 50ms));
  release = true;
  // Once released, the task ends and the join returns true within 5 s.
  EXPECT_TRUE(native::JoinStoppedRunners(std::chrono::steady_clock::now() + 5s));
}

}  // namespace
}  // namespace morvanta::rtc
