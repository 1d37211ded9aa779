// Interoperability of the native stack with an independent one: aiortc (a
// Debian package) runs as the other peer in a Python process, as offerer and
// as answerer. Channels open by DCEP, messages of 1 byte to 256 KiB cross both
// ways intact (aiortc echoes them), a changed certificate fails the connection.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "peer/rtc.h"
#include "peer/rtc_native.h"
#include "rtc_native_test_util.h"

namespace morvanta::rtc::native {
namespace {

using namespace testing;
using Json = nlohmann::json;

// The Python peer, its standard input and output as pipes.
class AiortcPeer {
 public:
  // Both pipes are made close-on-exec; dup2 in the child gives the copies on 0 and 1 no such flag,
  // so the script keeps only its standard input and output across execv. If pipe2 or fork fails,
  // pid_ stays negative and Started() reports false.
  explicit AiortcPeer(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    const std::string script = std::string(MORVANTA_SOURCE_DIR) + "/tests/peer/aiortc_peer.py";
    std::vector<std::string> argv = {"/usr/bin/python3", script};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      // raw[0] is the interpreter's path, so execv runs python3 with the script and the test's
      // arguments.
      execv(raw[0], raw.data());
      // Reached only when execv fails; _exit leaves the forked copy of the test process without
      // running its exit handlers, and 127 is the child's status.
      _exit(127);
    }
    // The parent drops the child's ends, so the script is the only writer on the output pipe and a
    // read in Next sees end of file once it exits.
    close(in[0]);
    close(out[1]);
    toPeer_ = in[1];
    fromPeer_ = out[0];
  }
  // toPeer_ is closed first so the script sees end of input. The child is then polled every 20 ms
  // for up to 3 s, killed if still running, and always reaped.
  ~AiortcPeer() {
    if (toPeer_ >= 0) close(toPeer_);  // the script ends at the end of its input
    if (pid_ > 0) {
      const auto deadline = std::chrono::steady_clock::now() + 3s;
      int status = 0;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
    }
    // The read end stays open until the child is gone, so the script's last writes still have a
    // reader.
    if (fromPeer_ >= 0) close(fromPeer_);
  }
  bool Started() const { return pid_ > 0; }

  // nlohmann's dump() without indent writes one line and escapes newlines inside strings, so each
  // message is exactly one line. A failed write drops the rest of the line without reporting it.
  void Send(const Json& message) {
    const std::string line = message.dump() + "\n";
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = write(toPeer_, line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // The next message of `type`, others kept for later; nullopt after `bound`.
  std::optional<Json> Next(const std::string& type, std::chrono::milliseconds bound = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      // Messages read earlier while waiting for another type are searched first, in arrival order.
      // operator[] on an object without "type" inserts a null, which matches no type.
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if ((*it)["type"] == type) {
          Json found = *it;
          pending_.erase(it);
          return found;
        }
      }
      // The remaining time is recomputed on each pass. A poll that times out or is interrupted
      // loops back here and ends at the deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fromPeer_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = read(fromPeer_, buf, sizeof buf);
      // End of file, meaning the script closed its output, ends the wait at once, even before the
      // deadline.
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
      size_t nl;
      // Only complete lines are parsed; a partial line stays in buffer_ for the next read.
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        // With exceptions off, a malformed line yields a discarded value and is dropped, like any
        // JSON that is not an object.
        auto j = Json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        if (!j.is_discarded() && j.is_object()) pending_.push_back(std::move(j));
      }
    }
  }

 private:
  pid_t pid_ = -1;
  int toPeer_ = -1, fromPeer_ = -1;
  std::string buffer_;
  std::vector<Json> pending_;
};

// Both sides gather on the machine's own interfaces: aiortc leaves loopback out.
Configuration Config() { return Configuration{}; }

// aiortc announces 64 KiB but takes larger messages whole; the test lets us
// send it what it takes, to check 256 KiB both ways.
Description AnnounceLarger(Description d) {
  // The announced size line is removed up to and including its newline. A 262144 line (256 KiB)
  // goes right after the m=application line, so our sends to aiortc are limited by that instead.
  const size_t at = d.sdp.find("a=max-message-size:");
  if (at != std::string::npos) d.sdp.erase(at, d.sdp.find('\n', at) + 1 - at);
  const size_t media = d.sdp.find("m=application");
  if (media != std::string::npos) {
    const size_t end = d.sdp.find('\n', media) + 1;
    d.sdp.insert(end, "a=max-message-size:262144\r\n");
  }
  return d;
}

// Our description once its candidates are in, closed by end-of-candidates.
std::optional<Description> WithCandidates(const std::shared_ptr<PeerConnection>& pc) {
  // The local description gathers candidates as they arrive. This waits for the first one, then
  // gives the others 300 ms. The script receives only this one description, so end-of-candidates
  // tells it nothing further follows.
  if (!WaitUntil([&] {
        auto d = pc->localDescription();
        return d && d->sdp.find("a=candidate:") != std::string::npos;
      }))
    return std::nullopt;
  std::this_thread::sleep_for(300ms);  // the rest of the host candidates
  auto d = pc->localDescription();
  if (d) d->sdp += "a=end-of-candidates\r\n";
  return d;
}

// Each size is sent once as binary and once as text: 18 messages.
const std::vector<size_t> kSizes = {1, 2, 100, 1200, 16384, 65535, 65536, 100000, kMaxMessageSize};

// Sends every size as text and binary on `ch` and checks the echoes.
void ExchangeThroughEcho(const std::shared_ptr<DataChannel>& ch, Inbox& inbox) {
  std::vector<std::pair<std::string, bool>> sent;
  for (size_t size : kSizes)
    for (bool binary : {true, false}) {
      // Text messages repeat one letter chosen by index, so neighbours differ. Index 0 is
      // Payload(1, 0) as binary, index 1 is "b" as text, index 2 is binary again.
      std::string data = binary ? Payload(size, static_cast<int>(sent.size())) : std::string(size, 'a' + sent.size() % 26);
      ASSERT_TRUE(ch->send(data, binary)) << size;
      sent.emplace_back(std::move(data), binary);
    }
  // The checks below compare by position, so they also require the echoes to come back in the
  // order sent.
  ASSERT_TRUE(WaitUntil([&] { return inbox.Count() == sent.size(); }, 30s)) << inbox.Count() << " of " << sent.size();
  std::lock_guard lock(inbox.mutex);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(inbox.messages[i].second, sent[i].second) << i;
    // EXPECT_TRUE on == keeps a failure from printing two payloads of up to 256 KiB; the message
    // names the index and size instead.
    EXPECT_TRUE(inbox.messages[i].first == sent[i].first) << "echo " << i << " of " << sent[i].first.size() << " bytes";
  }
}

TEST(NativeAiortc, AiortcOffersOurAnswerOpensItsChannelsAndMessagesCrossBothWays) {
  // The script's arguments make it the offerer with two channels, "control" and "files".
  AiortcPeer peer({"offer", "control", "files"});
  ASSERT_TRUE(peer.Started());
  auto offer = peer.Next("offer");
  ASSERT_TRUE(offer) << "aiortc did not start (is python3-aiortc installed?)";
  auto pc = native::CreatePeerConnection(Config());
  ASSERT_TRUE(pc);
  Catch caught;
  caught.Attach(pc);
  // Our stack's send limit comes from the remote description, so it is rewritten before being set.
  ASSERT_TRUE(pc->setRemoteDescription(AnnounceLarger({"offer", (*offer)["sdp"].get<std::string>()})));
  ASSERT_TRUE(pc->setLocalDescription());
  auto answer = WithCandidates(pc);
  ASSERT_TRUE(answer);
  // As answerer, our side takes the DTLS client role.
  EXPECT_NE(answer->sdp.find("a=setup:active"), std::string::npos);
  peer.Send({{"type", "answer"}, {"sdp", answer->sdp}});
  // Both channels reach us through the DCEP open that aiortc sends.
  ASSERT_TRUE(WaitUntil([&] { return caught.Count() == 2; }, 20s)) << "channels opened by aiortc";
  for (const char* label : {"control", "files"}) {
    ASSERT_TRUE(WaitUntil([&] { return caught.Get(label)->isOpen(); })) << label;
    // The script reports one "open" per channel once it gets our acknowledgement, so one is taken
    // on each pass.
    ASSERT_TRUE(peer.Next("open", 5s)) << "aiortc saw our acknowledgement";
  }
  ExchangeThroughEcho(caught.Get("files"), *caught.InboxOf("files"));
  pc->close();
}

TEST(NativeAiortc, WeOfferAiortcAnswersAndEchoesOnOurChannels) {
  AiortcPeer peer({"answer"});
  ASSERT_TRUE(peer.Started());
  auto pc = native::CreatePeerConnection(Config());
  ASSERT_TRUE(pc);
  Inbox control, video;
  auto chControl = pc->createDataChannel("control");
  auto chVideo = pc->createDataChannel("video");
  ASSERT_TRUE(chControl && chVideo);
  control.Attach(chControl);
  video.Attach(chVideo);
  ASSERT_TRUE(pc->setLocalDescription());
  auto offer = WithCandidates(pc);
  ASSERT_TRUE(offer);
  peer.Send({{"type", "offer"}, {"sdp", offer->sdp}});
  // Our offer went out with its candidates and end-of-candidates, so aiortc can answer in one
  // message.
  auto answer = peer.Next("answer");
  ASSERT_TRUE(answer) << "aiortc did not answer (is python3-aiortc installed?)";
  const Description theirs = AnnounceLarger({"answer", (*answer)["sdp"].get<std::string>()});
  ASSERT_TRUE(pc->setRemoteDescription(theirs)) << theirs.sdp;
  // Our channels count as open only after aiortc acknowledges their DCEP open.
  ASSERT_TRUE(WaitUntil([&] { return chControl->isOpen() && chVideo->isOpen(); }, 20s)) << "acknowledged by aiortc";
  ExchangeThroughEcho(chVideo, video);
  // Closing resets the stream; aiortc closes its side too.
  chControl->close();
  // The script reports a closed channel with its label, which must be the one we closed.
  auto closed = peer.Next("closed", 5s);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["label"], "control");
  EXPECT_TRUE(WaitUntil([&] { return control.Closed(); }));
  // Closing one stream leaves the other channel on the same association open.
  EXPECT_TRUE(chVideo->isOpen());
  pc->close();
}

// aiortc's description names a certificate other than the one it presents.
TEST(NativeAiortc, AChangedCertificateFailsTheConnection) {
  // The fingerprint is altered in whichever description we receive, so our DTLS check of aiortc's
  // certificate is what fails, in either role.
  for (bool weOffer : {true, false}) {
    SCOPED_TRACE(weOffer ? "we offer" : "aiortc offers");
    AiortcPeer peer(weOffer ? std::vector<std::string>{"answer"} : std::vector<std::string>{"offer", "control"});
    ASSERT_TRUE(peer.Started());
    auto pc = native::CreatePeerConnection(Config());
    ASSERT_TRUE(pc);
    // Atomics, since the state callback runs on the stack's thread while the test polls them.
    std::atomic<bool> failed{false}, connected{false};
    pc->onStateChange([&](PeerState s) {
      if (s == PeerState::Failed) failed = true;
      if (s == PeerState::Connected) connected = true;
    });
    Catch caught;
    caught.Attach(pc);
    std::shared_ptr<DataChannel> ours;
    if (weOffer) {
      ours = pc->createDataChannel("control");
      ASSERT_TRUE(pc->setLocalDescription());
      auto offer = WithCandidates(pc);
      ASSERT_TRUE(offer);
      peer.Send({{"type", "offer"}, {"sdp", offer->sdp}});
      auto answer = peer.Next("answer");
      ASSERT_TRUE(answer);
      ASSERT_TRUE(pc->setRemoteDescription(WithChangedFingerprint({"answer", (*answer)["sdp"].get<std::string>()})));
    } else {
      auto offer = peer.Next("offer");
      ASSERT_TRUE(offer);
      ASSERT_TRUE(pc->setRemoteDescription(WithChangedFingerprint({"offer", (*offer)["sdp"].get<std::string>()})));
      ASSERT_TRUE(pc->setLocalDescription());
      auto answer = WithCandidates(pc);
      ASSERT_TRUE(answer);
      peer.Send({{"type", "answer"}, {"sdp", answer->sdp}});
    }
    ASSERT_TRUE(WaitUntil([&] { return failed.load(); }, 20s));
    EXPECT_FALSE(connected.load());
    // No channel reached us from aiortc, because the association never formed.
    EXPECT_EQ(caught.Count(), 0u);
    if (ours) {
      EXPECT_FALSE(ours->isOpen());
    }
    pc->onStateChange(nullptr);  // before the flags it sets go
    pc->close();
  }
}

}  // namespace
}  // namespace morvanta::rtc::native
