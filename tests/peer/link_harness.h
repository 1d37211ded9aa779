/*
 * Runs a SessionLink against fake peer connections and records every call the link makes on its
 * ports. Recorder implements all the port interfaces of both roles. It appends values under one
 * mutex or bumps atomic counters. MakeLink hands the recorder to SessionLink::Create as host or
 * viewer ports, according to its role. FakeBackend supplies the configuration and connection
 * factories; it fixes its flags when Make is called and shares one list of the connections it
 * creates. LinkUnderTest wires these together with a ManualTimer, and WaitFor polls a condition
 * until a deadline.
 */
#pragma once
// A SessionLink on fake connections, with every port recorded.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peer/session_link.h"
#include "support/fake_rtc.h"
#include "support/manual_timer.h"

namespace morvanta::testing {

// Implements every port of both roles and records each call.
class Recorder final : public SignalSender,
                       public SessionUi,
                       public ClipChannelOwner,
                       public InputSink,
                       public StreamControl,
                       public HostControlHandler,
                       public VideoSink,
                       public ViewerControlHandler {
 public:
  explicit Recorder(Role role) : role(role) {}

  // --- SignalSender / SessionUi / ClipChannelOwner
  bool SendSignal(const std::string& json) override {
    // The forwarder is copied under the lock and called after the lock is released. A forward
    // target that sends back into this recorder therefore does not block on the non-recursive
    // mutex it already holds.
    std::function<void(const std::string&)> to;
    {
      std::lock_guard<std::mutex> lock(mutex);
      signals.push_back(json);
      to = forward;
    }
    if (to) to(json);
    // Sending is reported as succeeded in every case, even when no forwarder is set.
    return true;
  }
  // A host recorder counts a session end in sessionEndPosts and a viewer recorder counts it in
  // quits, so one recorder only ever bumps one of the two.
  void PostSessionEnd() override { ++(role == Role::Host ? sessionEndPosts : quits); }
  void ReportStatus(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back(text);
  }
  void ShowVerified(const std::string& code) override {
    std::lock_guard<std::mutex> lock(mutex);
    shownCodes.push_back(code);
  }
  void AttachClipChannel(const std::shared_ptr<rtc::DataChannel>& ch) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Only the channel's label is kept, not the channel object.
    clipChannels.push_back(ch->label());
  }
  // --- host
  void OnInputMessage(std::string_view m) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The view is copied into an owned string, because the caller's buffer may not outlive the
    // call.
    injected.emplace_back(m);
  }
  // Counters are atomics and are bumped without the mutex; the vectors are touched only under it.
  void ReleaseHeldInput() override { ++releases; }
  void StartStreaming() override { ++streamingStarts; }
  void PublishMonitors() override { ++monitorPublishes; }
  void OnKeyFrameRequest() override { ++keyFrameRequests; }
  void OnDecodeFailure() override { ++decodeFailures; }
  void OnStillSupport() override { ++stillSupports; }
  void OnMonitorRequest(int64_t index) override {
    std::lock_guard<std::mutex> lock(mutex);
    monitorRequests.push_back(index);
  }
  // --- viewer
  void OnVideoUnit(VideoUnit&& unit) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The unit is moved in, leaving the caller's unit in a moved-from state.
    videoUnits.push_back(std::move(unit));
  }
  void StartViewerThreads() override { ++viewerThreadStarts; }
  void OnHostProblem(std::string text) override {
    std::lock_guard<std::mutex> lock(mutex);
    hostProblems.push_back(std::move(text));
  }
  void OnHostMonitors(Json list, int32_t current) override {
    std::lock_guard<std::mutex> lock(mutex);
    hostMonitors.push_back({std::move(list), current});
  }

  // Accessors return copies taken under the lock, so a test thread can read them while link
  // threads keep appending.
  std::vector<std::string> Signals() const {
    std::lock_guard<std::mutex> lock(mutex);
    return signals;
  }
  std::vector<std::string> Reports() const {
    std::lock_guard<std::mutex> lock(mutex);
    return reports;
  }
  size_t VideoUnitCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return videoUnits.size();
  }

  // One object serves as each of the six host ports, and as each of the five viewer ports below.
  // Recorder cannot be copied, since it holds a mutex and atomics, so the ports refer to this
  // object, which must outlive any link built from them.
  HostLinkPorts HostPorts() { return {*this, *this, *this, *this, *this, *this}; }
  ViewerLinkPorts ViewerPorts() { return {*this, *this, *this, *this, *this}; }

  // Fixed at construction; it decides which ports MakeLink hands over and which counter
  // PostSessionEnd bumps.
  const Role role;
  // Declared mutable so that the const accessors can lock it.
  mutable std::mutex mutex;
  // Where sent signalling messages go besides the record (set before use).
  std::function<void(const std::string&)> forward;
  std::vector<std::string> signals;
  std::vector<std::string> reports;
  std::vector<std::string> shownCodes;
  std::vector<VideoUnit> videoUnits;
  std::vector<std::string> injected;
  std::vector<std::string> clipChannels;
  std::vector<int64_t> monitorRequests;
  std::vector<std::string> hostProblems;
  std::vector<std::pair<Json, int32_t>> hostMonitors;
  std::atomic<int> sessionEndPosts{0};
  std::atomic<int> quits{0};
  std::atomic<int> releases{0};
  std::atomic<int> streamingStarts{0};
  std::atomic<int> monitorPublishes{0};
  std::atomic<int> viewerThreadStarts{0};
  std::atomic<int> keyFrameRequests{0};
  std::atomic<int> decodeFailures{0};
  std::atomic<int> stillSupports{0};
  // The relay-only flag and ICE list the last connection was built with.
  std::atomic<bool> lastRelayOnly{false};
  // Counts configurations FakeBackend actually built; a malformed flag or a non-list ICE input
  // does not count.
  std::atomic<int> configsBuilt{0};
};

// A link of `role` whose ports are `rec`.
inline std::shared_ptr<SessionLink> MakeLink(Recorder& rec, PeerBackend backend, VerifySettings verify) {
  // A host recorder gets the six host ports and any other role gets the five viewer ports; the
  // backend and the verify settings are moved into the link.
  if (rec.role == Role::Host) return SessionLink::Create(rec.HostPorts(), std::move(backend), std::move(verify));
  return SessionLink::Create(rec.ViewerPorts(), std::move(backend), std::move(verify));
}

// Builds fake connections; `connections` keeps every one made.
struct FakeBackend {
  // Held by shared_ptr, so the createConnection closure and the test see one list even after
  // FakeBackend is copied, as LinkUnderTest does.
  std::shared_ptr<std::vector<std::shared_ptr<FakePeerConnection>>> connections =
      std::make_shared<std::vector<std::shared_ptr<FakePeerConnection>>>();
  // malformed makes every configuration build fail; failCreate makes every connection creation
  // return null.
  bool malformed = false;
  bool failCreate = false;

  PeerBackend Make(const std::shared_ptr<Recorder>& r) const {
    PeerBackend b;
    // The flags are captured by value, so changing them after Make does not affect the returned
    // backend.
    const bool bad = malformed;
    // Example: ice = Json::array() with relayOnly = true yields the Relay policy, raises
    // configsBuilt to 1 and sets lastRelayOnly; ice = "x" returns nullopt and changes neither.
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
      // A failed creation returns null and adds nothing to the list.
      if (fail) return nullptr;
      auto pc = std::make_shared<FakePeerConnection>(c);
      list->push_back(pc);
      return pc;
    };
    return b;
  }
};

// A link on fake connections; its verification time-out runs out only when
// the test says so (timer->ExpireAll()).
struct LinkUnderTest {
  explicit LinkUnderTest(Role role, FakeBackend backendSpec = {})
      : rec(std::make_shared<Recorder>(role)), backend(backendSpec) {
    // Runs in the body, after every member including timer has been initialized; the configuration
    // factory keeps a reference to rec.
    link = MakeLink(*rec, backend.Make(rec), VerifySettings{timer, kVerifyTimeout});
  }
  std::shared_ptr<FakePeerConnection> Pc() const {
    // The connection created most recently, or null before any was made or when every creation
    // failed.
    return backend.connections->empty() ? nullptr : backend.connections->back();
  }

  std::shared_ptr<Recorder> rec;
  FakeBackend backend;
  std::shared_ptr<ManualTimer> timer = std::make_shared<ManualTimer>();
  std::shared_ptr<SessionLink> link;
};

// Waits up to `limit` for `done`.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  // Polls every 5 ms on steady_clock. After the deadline, done is checked once more, so a
  // condition that turns true during the last sleep still counts.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace morvanta::testing
