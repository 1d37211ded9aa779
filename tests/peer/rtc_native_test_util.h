#pragma once
// Helpers for tests of the stack's own behaviour in one process, on top of
// rtc_test_util.h (waiting, the loopback configuration, the clean-up when the
// test program ends): signalling passed directly between connections with a
// rewrite on the way, collecting what channels receive.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "peer/rtc.h"
#include "peer/rtc_native.h"
#include "rtc_test_util.h"

namespace morvanta::rtc::native::testing {

using namespace std::chrono_literals;

using rtc::testing::LoopbackConfig;
using rtc::testing::WaitUntil;

// Rewrites a description on its way to the partner.
using Rewrite = std::function<Description(Description)>;

// Sends `from`'s descriptions (through `rewrite`) and candidates to `to`; an
// offer is answered at once.
inline void Forward(const std::shared_ptr<PeerConnection>& from, const std::shared_ptr<PeerConnection>& to,
                    Rewrite rewrite = nullptr) {
  std::weak_ptr<PeerConnection> weak = to;
  from->onLocalDescription([weak, rewrite](const Description& d) {
    auto p = weak.lock();
    if (!p) return;
    const Description out = rewrite ? rewrite(d) : d;
    if (!p->setRemoteDescription(out)) return;
    if (out.type == "offer") {
      EXPECT_TRUE(p->setLocalDescription());
    }
  });
  from->onLocalCandidate([weak](const Candidate& c) {
    if (auto p = weak.lock()) p->addRemoteCandidate(c);
  });
}

// Collects what a channel receives; takes its callbacks off when it goes.
struct Inbox {
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> messages;  // data, binary
  bool opened = false;
  bool closed = false;
  std::vector<std::weak_ptr<DataChannel>> attached;

  Inbox() = default;
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;
  ~Inbox() {
    std::vector<std::weak_ptr<DataChannel>> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(attached);
    }
    for (auto& w : taken) {
      if (auto ch = w.lock()) {
        ch->onOpen(nullptr);
        ch->onClosed(nullptr);
        ch->onMessage(nullptr);
      }
    }
  }
  void Attach(const std::shared_ptr<DataChannel>& ch) {
    {
      std::lock_guard lock(mutex);
      attached.push_back(ch);
    }
    ch->onOpen([this] {
      std::lock_guard lock(mutex);
      opened = true;
    });
    ch->onClosed([this] {
      std::lock_guard lock(mutex);
      closed = true;
    });
    ch->onMessage([this](std::string_view data, bool binary) {
      std::lock_guard lock(mutex);
      messages.emplace_back(std::string(data), binary);
    });
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
  bool Opened() {
    std::lock_guard lock(mutex);
    return opened;
  }
  bool Closed() {
    std::lock_guard lock(mutex);
    return closed;
  }
};

// The channels a connection receives, by label, each with an inbox attached
// inside onDataChannel (so it sees the open and the first message).
struct Catch {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<DataChannel>> channels;
  std::map<std::string, std::unique_ptr<Inbox>> inboxes;
  std::weak_ptr<PeerConnection> attached;

  Catch() = default;
  Catch(const Catch&) = delete;
  Catch& operator=(const Catch&) = delete;
  ~Catch() {
    if (auto pc = attached.lock()) pc->onDataChannel(nullptr);
    std::map<std::string, std::unique_ptr<Inbox>> gone;
    {
      std::lock_guard lock(mutex);
      gone.swap(inboxes);
    }
  }
  void Attach(const std::shared_ptr<PeerConnection>& pc) {
    attached = pc;
    pc->onDataChannel([this](std::shared_ptr<DataChannel> ch) {
      auto inbox = std::make_unique<Inbox>();
      inbox->Attach(ch);
      std::lock_guard lock(mutex);
      inboxes[ch->label()] = std::move(inbox);
      channels[ch->label()] = std::move(ch);
    });
  }
  std::shared_ptr<DataChannel> Get(const std::string& label) {
    std::lock_guard lock(mutex);
    auto it = channels.find(label);
    return it == channels.end() ? nullptr : it->second;
  }
  Inbox* InboxOf(const std::string& label) {
    std::lock_guard lock(mutex);
    auto it = inboxes.find(label);
    return it == inboxes.end() ? nullptr : it->second.get();
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return channels.size();
  }
};

inline std::string Payload(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7) & 0xff);
  return s;
}

// The description with its "a=fingerprint:" line's first digest byte changed:
// what a man in the middle with his own certificate would have to send.
inline Description WithChangedFingerprint(Description d) {
  const size_t at = d.sdp.find("a=fingerprint:sha-256 ");
  if (at != std::string::npos) {
    char& c = d.sdp[at + 22];
    c = c == 'A' ? 'B' : 'A';
  }
  return d;
}

}  // namespace morvanta::rtc::native::testing
