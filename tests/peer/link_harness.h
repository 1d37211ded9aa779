#pragma once
// A SessionLink on fake connections, with every hook recorded.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_rtc.h"
#include "peer/session_link.h"

namespace morvanta::testing {

struct Recorder {
  mutable std::mutex mutex;
  std::vector<std::string> signals;
  std::vector<std::string> reports;
  std::vector<DecodeItem> decodeItems;
  std::vector<std::string> injected;
  std::vector<std::string> clipChannels;
  std::atomic<int> sessionEndPosts{0};
  std::atomic<int> quits{0};
  std::atomic<int> releases{0};
  std::atomic<int> streamingStarts{0};
  std::atomic<int> monitorPublishes{0};
  std::atomic<int> bannerRepaints{0};
  std::atomic<int> viewerThreadStarts{0};
  std::atomic<int> viewerRepaints{0};
  std::atomic<int> monitorChanges{0};
  std::atomic<int32_t> monitorCount{2};
  // The relay-only flag and ICE list the last connection was built with.
  std::atomic<bool> lastRelayOnly{false};
  std::atomic<int> configsBuilt{0};

  std::vector<std::string> Signals() const {
    std::lock_guard<std::mutex> lock(mutex);
    return signals;
  }
  std::vector<std::string> Reports() const {
    std::lock_guard<std::mutex> lock(mutex);
    return reports;
  }
};

inline SessionHooks RecordingHooks(const std::shared_ptr<Recorder>& r) {
  SessionHooks h;
  h.sendSignal = [r](const std::string& json) {
    std::lock_guard<std::mutex> lock(r->mutex);
    r->signals.push_back(json);
    return true;
  };
  h.setupClipChannel = [r](const std::shared_ptr<rtc::DataChannel>& ch) {
    std::lock_guard<std::mutex> lock(r->mutex);
    r->clipChannels.push_back(ch->label());
  };
  h.postSessionEnd = [r] { ++r->sessionEndPosts; };
  h.releaseHeldInput = [r] { ++r->releases; };
  h.startStreaming = [r] { ++r->streamingStarts; };
  h.publishMonitorList = [r] { ++r->monitorPublishes; };
  h.repaintBanner = [r] { ++r->bannerRepaints; };
  h.injectInput = [r](std::string_view m) {
    std::lock_guard<std::mutex> lock(r->mutex);
    r->injected.emplace_back(m);
  };
  h.publishedMonitorCount = [r] { return r->monitorCount.load(); };
  h.quitViewer = [r] { ++r->quits; };
  h.reportStatus = [r](const std::string& text) {
    std::lock_guard<std::mutex> lock(r->mutex);
    r->reports.push_back(text);
  };
  h.startViewerThreads = [r] { ++r->viewerThreadStarts; };
  h.pushDecodeItem = [r](DecodeItem&& item) {
    std::lock_guard<std::mutex> lock(r->mutex);
    r->decodeItems.push_back(std::move(item));
  };
  h.repaintViewer = [r] { ++r->viewerRepaints; };
  h.monitorsChanged = [r] { ++r->monitorChanges; };
  return h;
}

// Builds fake connections; `connections` keeps every one made.
struct FakeBackend {
  std::shared_ptr<std::vector<std::shared_ptr<FakePeerConnection>>> connections =
      std::make_shared<std::vector<std::shared_ptr<FakePeerConnection>>>();
  bool malformed = false;
  bool failCreate = false;

  PeerBackend Make(const std::shared_ptr<Recorder>& r) const {
    PeerBackend b;
    const bool bad = malformed;
    b.makeConfiguration = [r, bad](const Json& ice, bool relayOnly) -> std::optional<rtc::Configuration> {
      if (bad || !ice.is_array()) return std::nullopt;
      ++r->configsBuilt;
      r->lastRelayOnly = relayOnly;
      rtc::Configuration c;
      c.iceTransportPolicy = relayOnly ? rtc::TransportPolicy::Relay : rtc::TransportPolicy::All;
      return c;
    };
    auto list = connections;
    const bool fail = failCreate;
    b.createConnection = [list, fail](const rtc::Configuration& c) -> std::shared_ptr<rtc::PeerConnection> {
      if (fail) return nullptr;
      auto pc = std::make_shared<FakePeerConnection>(c);
      list->push_back(pc);
      return pc;
    };
    return b;
  }
};

struct LinkUnderTest {
  explicit LinkUnderTest(PeerRole role, std::chrono::milliseconds timeout = kVerifyTimeout,
                         FakeBackend backendSpec = {})
      : rec(std::make_shared<Recorder>()), backend(backendSpec) {
    link = SessionLink::Create(role, RecordingHooks(rec), backend.Make(rec), timeout);
  }
  std::shared_ptr<FakePeerConnection> Pc() const {
    return backend.connections->empty() ? nullptr : backend.connections->back();
  }

  std::shared_ptr<Recorder> rec;
  FakeBackend backend;
  std::shared_ptr<SessionLink> link;
};

// Waits up to `limit` for `done`.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace morvanta::testing
