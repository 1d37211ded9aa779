// Two connections of the native stack in one process, signalling passed
// directly: channels open by DCEP, messages cross intact, closing and
// refusing work as the interface promises.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>

#include "peer/rtc.h"
#include "peer/rtc_native.h"
#include "rtc_native_test_util.h"

namespace morvanta::rtc::native {
namespace {

using namespace testing;

// The four channel labels a session uses; Pair makes one channel for each.
const std::vector<std::string> kLabels = {"control", "video", "input", "clip"};

// A pair with the session's four channels: the offerer made them, the
// answerer received them.
struct Pair {
  // offerer and answerer are null if creation failed; mine holds the offerer's channels and theirs
  // the answerer's, by label.
  std::shared_ptr<PeerConnection> offerer, answerer;
  std::map<std::string, std::shared_ptr<DataChannel>> mine;
  // One Inbox per offerer-side channel, attached when the channel is made, so messages from the
  // answerer are kept from the start.
  std::map<std::string, std::unique_ptr<Inbox>> inMine;
  Catch theirs;
  // Guards the two logs, which signalling callbacks append to from the stack's threads.
  std::mutex m;
  std::vector<Description> offererSent, answererSent;

  // A rewrite changes only what the other side receives. The log records each description as it
  // was sent, before the rewrite, and the lambda returns the rewritten copy, or the original when
  // no rewrite is given.
  explicit Pair(Rewrite offerRewrite = nullptr, Rewrite answerRewrite = nullptr) {
    offerer = native::CreatePeerConnection(LoopbackConfig());
    answerer = native::CreatePeerConnection(LoopbackConfig());
    // On a failed creation mine stays empty, and Connect then returns false.
    if (!offerer || !answerer) return;
    theirs.Attach(answerer);
    auto log = [this](std::vector<Description>& into, Rewrite then) {
      return [this, &into, then](Description d) {
        {
          std::lock_guard lock(m);
          into.push_back(d);
        }
        return then ? then(std::move(d)) : d;
      };
    };
    Forward(offerer, answerer, log(offererSent, offerRewrite));
    Forward(answerer, offerer, log(answererSent, answerRewrite));
    // Channels are made before Connect sets the local description, so all four are present from
    // the offer on. A refused channel leaves mine short, and Connect fails.
    for (const auto& l : kLabels) {
      auto ch = offerer->createDataChannel(l);
      if (!ch) return;
      inMine[l] = std::make_unique<Inbox>();
      inMine[l]->Attach(ch);
      mine[l] = ch;
    }
  }
  ~Pair() {
    // Our handlers go first (a setter waits for a running call): they use members.
    for (auto& pc : {offerer, answerer}) {
      if (!pc) continue;
      pc->onLocalDescription(nullptr);
      pc->onLocalCandidate(nullptr);
      pc->close();
    }
  }
  // theirs.Get yields null until the answerer has received the channel, so null counts as not
  // open.
  bool AllOpen() {
    for (const auto& l : kLabels) {
      auto ch = theirs.Get(l);
      if (!mine.count(l) || !mine[l]->isOpen() || !ch || !ch->isOpen()) return false;
    }
    return true;
  }
  // Only the offerer is started here; Forward carries the offer, the answer and the candidates
  // between the two.
  bool Connect(std::chrono::milliseconds bound = 10s) {
    if (!offerer || !answerer || mine.size() != kLabels.size()) return false;
    if (!offerer->setLocalDescription()) return false;
    return WaitUntil([&] { return AllOpen(); }, bound);
  }
};

// A recorder of one connection's states.
struct States {
  std::mutex m;
  std::vector<PeerState> seen;
  // A weak_ptr, so the recorder never keeps its connection alive. The destructor clears the
  // handler only if the connection still exists, because the handler refers to this recorder.
  std::weak_ptr<PeerConnection> attached;
  ~States() {
    if (auto pc = attached.lock()) pc->onStateChange(nullptr);
  }
  void Attach(const std::shared_ptr<PeerConnection>& pc) {
    attached = pc;
    pc->onStateChange([this](PeerState s) {
      std::lock_guard lock(m);
      seen.push_back(s);
    });
  }
  bool Has(PeerState s) {
    std::lock_guard lock(m);
    return std::find(seen.begin(), seen.end(), s) != seen.end();
  }
  std::vector<PeerState> All() {
    std::lock_guard lock(m);
    return seen;
  }
};

// Each message is sent both ways on "video", and arrival order, kind and bytes are checked.
TEST(NativeLoopback, ChannelsOpenWithTheirLabelsAndMessagesCrossBothWaysIntact) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  EXPECT_EQ(p.theirs.Count(), kLabels.size());
  for (const auto& l : kLabels) EXPECT_EQ(p.theirs.Get(l)->label(), l);
  // From one byte to the largest message, text and binary, and the empty
  // message of either kind (RFC 8831: sent under its own PPIDs).
  const std::vector<size_t> sizes = {1, 2, 1000, 1199, 60000, 65536, 200000, kMaxMessageSize, 0};
  std::vector<std::pair<std::string, bool>> sent;
  for (int round = 0; round < 2; ++round)
    for (size_t size : sizes) {
      // Kinds alternate by overall index. The nine sizes are an odd count, so the second round
      // swaps them: size 1 goes as binary at index 0 and as text at index 9. Text is filled with
      // 'a' in round 0 and 'b' in round 1.
      const bool binary = (sent.size() % 2) == 0;
      sent.emplace_back(binary ? Payload(size, static_cast<int>(sent.size())) : std::string(size, 'a' + round),
                        binary);
    }
  auto toAnswerer = p.mine["video"];
  auto toOfferer = p.theirs.Get("video");
  for (const auto& [data, binary] : sent) {
    ASSERT_TRUE(toAnswerer->send(data, binary)) << data.size();
    ASSERT_TRUE(toOfferer->send(data, binary)) << data.size();
  }
  Inbox* atAnswerer = p.theirs.InboxOf("video");
  Inbox* atOfferer = p.inMine["video"].get();
  // 2 rounds of 9 sizes gives 18 messages at each end.
  ASSERT_TRUE(WaitUntil([&] { return atAnswerer->Count() == sent.size() && atOfferer->Count() == sent.size(); }, 20s))
      << atAnswerer->Count() << " and " << atOfferer->Count() << " of " << sent.size();
  for (Inbox* inbox : {atAnswerer, atOfferer}) {
    std::lock_guard lock(inbox->mutex);
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(inbox->messages[i].second, sent[i].second) << i;
      EXPECT_TRUE(inbox->messages[i].first == sent[i].first)
          << "message " << i << " of " << sent[i].first.size() << " bytes differs";
    }
  }
  EXPECT_EQ(p.theirs.InboxOf("control")->Count(), 0u) << "other channels saw none of it";
  // Nothing is left queued once the partner has received everything.
  EXPECT_EQ(toAnswerer->bufferedAmount(), 0u);
}

TEST(NativeLoopback, DescriptionsCarryRolesFingerprintsAndMessageSize) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  const auto offer = p.offerer->localDescription();
  const auto answer = p.answerer->localDescription();
  ASSERT_TRUE(offer && answer);
  EXPECT_EQ(offer->type, "offer");
  EXPECT_EQ(answer->type, "answer");
  auto line = [](const std::string& sdp, const std::string& prefix) {
    const size_t at = sdp.find(prefix);
    return at == std::string::npos ? std::string() : sdp.substr(at, sdp.find("\r\n", at) - at);
  };
  // The offerer leaves the DTLS role open, and the answerer picks the client side.
  EXPECT_EQ(line(offer->sdp, "a=setup:"), "a=setup:actpass");
  EXPECT_EQ(line(answer->sdp, "a=setup:"), "a=setup:active");
  for (const auto* d : {&*offer, &*answer}) {
    EXPECT_EQ(line(d->sdp, "a=max-message-size:"), "a=max-message-size:262144");
    EXPECT_EQ(line(d->sdp, "a=sctp-port:"), "a=sctp-port:5000");
    EXPECT_NE(d->sdp.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
  }
  const std::string fpOffer = line(offer->sdp, "a=fingerprint:sha-256 ");
  EXPECT_FALSE(fpOffer.empty());
  EXPECT_NE(fpOffer, line(answer->sdp, "a=fingerprint:sha-256 ")) << "each connection has its own certificate";
  // The offer's fingerprint reaches the answerer unchanged, since this Pair has no rewrite.
  EXPECT_EQ(line(p.answerer->remoteDescription()->sdp, "a=fingerprint:"), fpOffer);
  // The local description gathers the candidates as they come, written as
  // browsers write them.
  const size_t at = offer->sdp.find("a=candidate:");
  ASSERT_NE(at, std::string::npos);
  std::istringstream fields(offer->sdp.substr(at, offer->sdp.find("\r\n", at) - at));
  std::string foundation, component, transport, priority, address;
  // A candidate line reads foundation, component, transport, priority and address in that order;
  // the loopback configuration yields only 127.0.0.1.
  fields >> foundation >> component >> transport >> priority >> address;
  EXPECT_EQ(component, "1");
  EXPECT_EQ(transport, "udp");
  EXPECT_EQ(address, "127.0.0.1");
  auto pair = p.offerer->getSelectedCandidatePair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, "host");
  // rfind with position 0 tests only the start of the string, whatever port follows.
  EXPECT_EQ(pair->local.address.rfind("127.0.0.1:", 0), 0u) << pair->local.address;
  EXPECT_EQ(pair->remote.address.rfind("127.0.0.1:", 0), 0u) << pair->remote.address;
}

// A partner that announces a smaller size (or none: 64 KiB) never gets more.
TEST(NativeLoopback, SendHonoursThePartnersMessageSize) {
  struct Case {
    const char* name;
    std::string announced;
    size_t limit;
  };
  // With no line announced, the limit falls back to 65536; an explicit 100000 is taken as given.
  const Case cases[] = {{"nothing announced", "", 65536}, {"100000 announced", "a=max-message-size:100000", 100000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rewrite applies to the answer, which always carries our own size line. That line is
    // removed and the case's line, if any, is appended at the end.
    Pair p(nullptr, [announced = c.announced](Description d) {
      const size_t at = d.sdp.find("a=max-message-size:");
      d.sdp.erase(at, d.sdp.find("\r\n", at) + 2 - at);
      if (!announced.empty()) d.sdp += announced + "\r\n";
      return d;
    });
    ASSERT_TRUE(p.Connect());
    auto ch = p.mine["control"];
    // One byte over the limit is refused without closing the channel; exactly the limit is
    // accepted and arrives whole.
    EXPECT_FALSE(ch->send(std::string(c.limit + 1, 'x'), true));
    EXPECT_TRUE(ch->isOpen());
    EXPECT_TRUE(ch->send(std::string(c.limit, 'y'), true));
    ASSERT_TRUE(WaitUntil([&] { return p.theirs.InboxOf("control")->Count() == 1; }));
    std::lock_guard lock(p.theirs.InboxOf("control")->mutex);
    EXPECT_EQ(p.theirs.InboxOf("control")->messages[0].first.size(), c.limit);
    // The other direction: we announced 256 KiB.
    EXPECT_TRUE(p.theirs.Get("control")->send(std::string(kMaxMessageSize, 'z'), true));
  }
}

// A certificate other than the one the description names fails the
// connection on both sides, whichever side is faked; nothing opens.
TEST(NativeLoopback, WrongFingerprintIsRefused) {
  for (bool fakeOffer : {true, false}) {
    SCOPED_TRACE(fakeOffer ? "offer's fingerprint changed" : "answer's fingerprint changed");
    // Wrapping the function in Rewrite gives both branches of the conditional one type, and
    // nullptr converts to it.
    Pair p(fakeOffer ? Rewrite(WithChangedFingerprint) : nullptr,
           fakeOffer ? nullptr : Rewrite(WithChangedFingerprint));
    States offererStates, answererStates;
    offererStates.Attach(p.offerer);
    answererStates.Attach(p.answerer);
    ASSERT_TRUE(p.offerer->setLocalDescription());
    // The side that checks the changed fingerprint fails; the other loses it.
    ASSERT_TRUE(WaitUntil([&] { return offererStates.Has(PeerState::Failed) || answererStates.Has(PeerState::Failed); }));
    // Gives the other side time to settle before the checks; at most one side may have reached
    // Connected.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(offererStates.Has(PeerState::Connected) && answererStates.Has(PeerState::Connected));
    for (const auto& l : kLabels) EXPECT_FALSE(p.mine[l]->isOpen()) << l;
    EXPECT_EQ(p.theirs.Count(), 0u);
    // Sending on a channel that never opened is refused.
    EXPECT_FALSE(p.mine["control"]->send("x", false));
  }
}

TEST(NativeLoopback, AChannelClosedByOneSideIsClosedOnTheOther) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  // Closed by the side that made it, after a message still queued.
  auto ch = p.mine["control"];
  // The 100000-byte message is still queued when close is called, and it must be delivered before
  // the reset.
  ASSERT_TRUE(ch->send(std::string(100000, 'q'), true));
  ch->close();
  EXPECT_FALSE(ch->isOpen());
  EXPECT_FALSE(ch->send("late", false));
  ASSERT_TRUE(WaitUntil([&] { return p.inMine["control"]->Closed() && p.theirs.InboxOf("control")->Closed(); }));
  EXPECT_EQ(p.theirs.InboxOf("control")->Count(), 1u) << "what was queued before close is delivered";
  EXPECT_FALSE(p.theirs.Get("control")->isOpen());
  // Closed by the side that received it.
  p.theirs.Get("input")->close();
  ASSERT_TRUE(WaitUntil([&] { return p.inMine["input"]->Closed() && p.theirs.InboxOf("input")->Closed(); }));
  EXPECT_FALSE(p.mine["input"]->isOpen());
  // The others stay open and carry messages.
  ASSERT_TRUE(p.mine["video"]->send("still", false));
  ASSERT_TRUE(WaitUntil([&] { return p.theirs.InboxOf("video")->Count() == 1; }));
  // A channel made after others closed opens too.
  auto late = p.offerer->createDataChannel("late");
  ASSERT_TRUE(late);
  ASSERT_TRUE(WaitUntil([&] { return late->isOpen() && p.theirs.Get("late") && p.theirs.Get("late")->isOpen(); }));
}

TEST(NativeLoopback, FullQueueRefusesInsteadOfClosingAndDrainsWithLowEvent) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  auto ch = p.mine["video"];
  std::atomic<int> lowEvents{0};
  // Low events fire once the queue falls to 1 MiB.
  ch->setBufferedAmountLowThreshold(1024 * 1024);
  ch->onBufferedAmountLow([&] { ++lowEvents; });
  const std::string block = Payload(kMaxMessageSize, 1);
  size_t accepted = 0;
  bool refused = false;
  // 400 sends of the largest message, 100 MiB in all, bound the loop in case the queue never
  // fills.
  for (int i = 0; i < 400 && !refused; ++i) {
    if (ch->send(block, true)) {
      ++accepted;
    } else {
      refused = true;
    }
  }
  ASSERT_TRUE(refused) << "the queue never filled";
  EXPECT_LE(ch->bufferedAmount(), kMaxBufferedAmount);
  // The refusal happened only because one more message would not have fit.
  EXPECT_GT(ch->bufferedAmount() + kMaxMessageSize, kMaxBufferedAmount) << "refused only when full";
  EXPECT_TRUE(ch->isOpen());
  const int lowBefore = lowEvents.load();
  ASSERT_TRUE(WaitUntil([&] { return lowEvents > lowBefore; }, 20s));
  EXPECT_LE(ch->bufferedAmount(), 1024u * 1024u);
  EXPECT_TRUE(ch->send("still open", false));
  // The refused message was never queued, so accepted + 1 messages arrive, the last being "still
  // open".
  ASSERT_TRUE(WaitUntil([&] { return p.theirs.InboxOf("video")->Count() == accepted + 1; }, 20s));
  std::lock_guard lock(p.theirs.InboxOf("video")->mutex);
  EXPECT_EQ(p.theirs.InboxOf("video")->messages.back().first, "still open");
}

TEST(NativeLoopback, StatesInOrderCloseReportsClosedOnceAndThePartnerSeesItGo) {
  Pair p;
  States offerer, answerer;
  offerer.Attach(p.offerer);
  answerer.Attach(p.answerer);
  ASSERT_TRUE(p.Connect());
  ASSERT_TRUE(WaitUntil([&] { return offerer.Has(PeerState::Connected) && answerer.Has(PeerState::Connected); }));
  p.offerer->close();
  // The second close must not add another Closed state.
  p.offerer->close();
  ASSERT_TRUE(WaitUntil([&] { return offerer.Has(PeerState::Closed); }));
  // The partner learns it from the SCTP abort and close_notify, not a time-out.
  ASSERT_TRUE(WaitUntil([&] { return answerer.Has(PeerState::Disconnected); }, 3s));
  ASSERT_TRUE(WaitUntil([&] { return p.theirs.InboxOf("control")->Closed(); }));
  // Lets any late state arrive before the snapshot, so an extra Closed would show.
  std::this_thread::sleep_for(100ms);
  const auto states = offerer.All();
  EXPECT_EQ(states, (std::vector<PeerState>{PeerState::Connecting, PeerState::Connected, PeerState::Closed}));
  EXPECT_TRUE(p.inMine["control"]->Closed());
  // A closed connection makes no channels and sends nothing.
  EXPECT_FALSE(p.offerer->createDataChannel("late"));
  EXPECT_FALSE(p.mine["control"]->send("x", false));
}

TEST(NativeLoopback, CandidatesBeforeTheRemoteDescriptionAreKept) {
  auto a = native::CreatePeerConnection(LoopbackConfig());
  auto b = native::CreatePeerConnection(LoopbackConfig());
  ASSERT_TRUE(a && b);
  std::mutex m;
  std::optional<Description> held;
  a->onLocalDescription([&](const Description& d) {
    std::lock_guard lock(m);
    held = d;
  });
  // a's candidates go straight to b, before b has a remote description; b must accept and keep
  // them.
  a->onLocalCandidate([&, b](const Candidate& c) {
    {
      std::lock_guard lock(m);
      EXPECT_TRUE(held) << "the description comes before its candidates";
    }
    EXPECT_TRUE(b->addRemoteCandidate(c));
  });
  // Only b's answer is forwarded back to a; a's signalling is handled by the two callbacks above.
  Forward(b, a);
  Catch caught;
  caught.Attach(b);
  auto ch = a->createDataChannel("control");
  ASSERT_TRUE(ch);
  ASSERT_TRUE(a->setLocalDescription());
  std::this_thread::sleep_for(300ms);
  Description offer;
  {
    std::lock_guard lock(m);
    ASSERT_TRUE(held);
    offer = *held;
  }
  // The description given to the callback is the bare one; localDescription() gathers candidates,
  // but this copy does not.
  EXPECT_EQ(offer.sdp.find("a=candidate:"), std::string::npos) << "candidates trickle separately";
  // The candidates b already holds must be used once this offer is set.
  ASSERT_TRUE(b->setRemoteDescription(offer));
  ASSERT_TRUE(b->setLocalDescription());
  EXPECT_TRUE(WaitUntil([&] { return ch->isOpen() && caught.Get("control") && caught.Get("control")->isOpen(); }));
  a->onLocalDescription(nullptr);  // before the locals they use go
  a->onLocalCandidate(nullptr);
  a->close();
  b->close();
}

TEST(NativeLoopback, RejectsMalformedOrOutOfOrderSignalling) {
  auto a = native::CreatePeerConnection(LoopbackConfig());
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->setRemoteDescription({"offer", "not sdp"}));
  EXPECT_FALSE(a->setRemoteDescription({"bogus", "v=0\r\n"}));
  // Failed sets leave no remote description behind.
  EXPECT_FALSE(a->remoteDescription());
  auto b = native::CreatePeerConnection(LoopbackConfig());
  std::optional<Description> offer;
  std::mutex m;
  b->onLocalDescription([&](const Description& d) {
    std::lock_guard lock(m);
    offer = d;
  });
  ASSERT_TRUE(b->setLocalDescription());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(m);
    return offer.has_value();
  }));
  // a has made no offer, so an answer has nothing to match.
  EXPECT_FALSE(a->setRemoteDescription({"answer", offer->sdp})) << "an answer to no offer";
  EXPECT_FALSE(b->setLocalDescription()) << "a second offer";
  EXPECT_TRUE(a->setRemoteDescription(*offer));
  EXPECT_FALSE(a->setRemoteDescription(*offer)) << "a second remote description";
  EXPECT_FALSE(a->addRemoteCandidate({"candidate:garbage", "0"}));
  // The candidate is well formed, but it is tied to a section the offer does not have.
  EXPECT_FALSE(a->addRemoteCandidate({"candidate:1 1 udp 1 127.0.0.1 5 typ host", "7"})) << "another section";
  b->onLocalDescription(nullptr);
  a->close();
  b->close();
}

TEST(NativeLoopback, CallbacksMayCallBlockingMethodsAndDropTheirConnection) {
  Pair p;
  std::atomic<bool> gotPair{false};
  auto offerer = p.offerer;
  // The callback calls a blocking getter on its own connection from inside the stack's callback;
  // the connection is captured by a shared_ptr copy.
  p.mine["control"]->onOpen([&, offerer] { gotPair = offerer->getSelectedCandidatePair().has_value(); });
  ASSERT_TRUE(p.Connect());
  ASSERT_TRUE(WaitUntil([&] { return gotPair.load(); }));
  std::atomic<bool> dropped{false};
  // p.answerer is left null, so the Pair destructor skips it; the callback resets the connection
  // from within its own message callback.
  auto holder = std::make_shared<std::shared_ptr<PeerConnection>>(std::move(p.answerer));
  p.theirs.Get("control")->onMessage([holder, &dropped](std::string_view, bool) {
    holder->reset();
    dropped = true;
  });
  ASSERT_TRUE(p.mine["control"]->send("bye", false));
  ASSERT_TRUE(WaitUntil([&] { return dropped.load(); }));
}

TEST(NativeLoopback, CleanupClosesLiveConnectionsWithinItsBoundAndTheStackStartsAgain) {
  Pair p;
  ASSERT_TRUE(p.Connect());
  std::atomic<bool> closed{false};
  p.offerer->onStateChange([&](PeerState s) {
    if (s == PeerState::Closed) closed = true;
  });
  const auto start = std::chrono::steady_clock::now();
  // Cleanup must close live connections within its bound; 100 ms of slack covers timing.
  EXPECT_TRUE(Cleanup(1000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1100ms);
  EXPECT_TRUE(WaitUntil([&] { return closed.load(); }));
  // After clean-up the old objects refuse every operation.
  EXPECT_FALSE(p.mine["control"]->send("x", false));
  EXPECT_FALSE(p.offerer->getSelectedCandidatePair());
  EXPECT_FALSE(p.offerer->createDataChannel("x"));
  // A new Pair connecting shows the stack starts again after a clean-up.
  Pair again;
  EXPECT_TRUE(again.Connect());
  EXPECT_TRUE(Cleanup(5000ms));
  EXPECT_TRUE(Cleanup(5000ms)) << "a second clean-up has nothing to do";
  // The handler refers to the local flag, so it is cleared before the flag goes.
  p.offerer->onStateChange(nullptr);
}

}  // namespace
}  // namespace morvanta::rtc::native
