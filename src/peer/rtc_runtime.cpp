// The process-wide factory: three libwebrtc threads started on first use, a
// registry of live connections, and the bounded clean-up.
#include "peer/rtc_runtime.h"

#include <api/call/call_factory_interface.h>
#include <api/create_peerconnection_factory.h>
#include <api/rtc_event_log/rtc_event_log_factory.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <call/call_factory.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/thread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/log.h"
#include "peer/rtc.h"
#include "peer/rtc_dispatcher.h"

namespace morvanta::rtc {
namespace detail {
namespace {

struct Factory {
  std::unique_ptr<::rtc::Thread> network;
  std::unique_ptr<::rtc::Thread> worker;
  std::unique_ptr<::rtc::Thread> signaling;
  ::rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
};

// Held while the factory or the registry changes and while an owner releases
// its objects. Never taken on a libwebrtc thread.
std::mutex& LifeMutex() {
  static auto* m = new std::mutex;  // outlives static destruction at exit
  return *m;
}
Factory*& CurrentFactory() {
  static Factory* f = nullptr;
  return f;
}
std::set<LibraryOwner*>& Owners() {
  static auto* s = new std::set<LibraryOwner*>;
  return *s;
}

// Calls in flight, and whether Cleanup is waiting for them to end.
struct Calls {
  std::mutex mutex;
  std::condition_variable idle;
  int active = 0;
  bool stopping = false;
};
Calls& InFlight() {
  static auto* c = new Calls;
  return *c;
}

std::unique_ptr<Factory> StartFactory() {
  static std::once_flag sslOnce;
  std::call_once(sslOnce, [] { ::rtc::InitializeSSL(); });
  auto f = std::make_unique<Factory>();
  f->network = ::rtc::Thread::CreateWithSocketServer();
  f->worker = ::rtc::Thread::Create();
  f->signaling = ::rtc::Thread::Create();
  f->network->SetName("rtc-network", nullptr);
  f->worker->SetName("rtc-worker", nullptr);
  f->signaling->SetName("rtc-signaling", nullptr);
  if (!f->network->Start() || !f->worker->Start() || !f->signaling->Start()) return nullptr;
  webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = f->network.get();
  deps.worker_thread = f->worker.get();
  deps.signaling_thread = f->signaling.get();
  deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
  deps.call_factory = webrtc::CreateCallFactory();
  deps.event_log_factory = std::make_unique<webrtc::RtcEventLogFactory>(deps.task_queue_factory.get());
  f->factory = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  if (!f->factory) {
    f->signaling->Stop();
    f->worker->Stop();
    f->network->Stop();
    return nullptr;
  }
  return f;
}

// Runs with the life lock held and no call in flight.
void StopFactoryLocked(Deferred& later) {
  auto& owners = Owners();
  // Connections close first, then every object goes, then the factory, then
  // the threads the objects were bound to: the order that does not crash.
  for (auto* o : owners) o->CloseLibrary();
  for (auto* o : owners) o->ReleaseLibrary(later);
  owners.clear();
  Factory*& f = CurrentFactory();
  if (!f) return;
  f->factory = nullptr;
  f->signaling->Stop();
  f->worker->Stop();
  f->network->Stop();
  delete f;
  f = nullptr;
}

}  // namespace

CallGuard::CallGuard() {
  auto& c = InFlight();
  std::lock_guard lock(c.mutex);
  ok_ = !c.stopping;
  if (ok_) ++c.active;
}

CallGuard::~CallGuard() {
  if (!ok_) return;
  auto& c = InFlight();
  std::lock_guard lock(c.mutex);
  if (--c.active == 0) c.idle.notify_all();
}

::rtc::scoped_refptr<webrtc::PeerConnectionInterface> CreateLibraryConnection(
    const webrtc::PeerConnectionInterface::RTCConfiguration& config, bool loopbackOnly,
    webrtc::PeerConnectionObserver* observer, LibraryOwner* owner) {
  CallGuard guard;
  if (!guard) return nullptr;
  std::lock_guard lock(LifeMutex());
  Factory*& f = CurrentFactory();
  if (!f) {
    f = StartFactory().release();
    if (!f) return nullptr;
  }
  // The ignore mask is a factory option read when a connection is created;
  // creations are serialised by the life lock.
  webrtc::PeerConnectionFactoryInterface::Options options;
  options.network_ignore_mask =
      loopbackOnly ? ~static_cast<int>(::rtc::ADAPTER_TYPE_LOOPBACK) : ::rtc::kDefaultNetworkIgnoreMask;
  f->factory->SetOptions(options);
  auto result = f->factory->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(observer));
  if (!result.ok()) {
    Log("pc", std::string("cannot create peer connection: ") + result.error().message());
    return nullptr;
  }
  Owners().insert(owner);
  return result.MoveValue();
}

bool RunOnSignalingThread(const std::function<void()>& fn) {
  ::rtc::Thread* thread = nullptr;
  {
    std::lock_guard lock(LifeMutex());
    if (Factory* f = CurrentFactory()) thread = f->signaling.get();
  }
  if (!thread) return false;
  thread->BlockingCall([&] { fn(); });
  return true;
}

void Unregister(LibraryOwner* owner) {
  Deferred later;  // destroyed after the lock, last
  std::lock_guard lock(LifeMutex());
  if (Owners().erase(owner) == 0) return;  // Cleanup released it already
  owner->CloseLibrary();
  owner->ReleaseLibrary(later);
}

}  // namespace detail

namespace {

class StdoutSink : public ::rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override {
    std::string_view line = message;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) Log(line);
  }
};

}  // namespace

void InitLogging() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::rtc::LogMessage::LogToDebug(::rtc::LS_NONE);
    ::rtc::LogMessage::SetLogToStderr(false);
    ::rtc::LogMessage::LogTimestamps(false);
    ::rtc::LogMessage::LogThreads(false);
    static auto* sink = new StdoutSink;  // registered for the life of the process
    ::rtc::LogMessage::AddLogToStream(sink, ::rtc::LS_ERROR);
  });
}

bool Cleanup(std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + bound;
  struct Job {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
  };
  auto job = std::make_shared<Job>();
  // The work runs on its own thread so that the caller gets its answer on
  // time even when libwebrtc is slow to stop; a late finish is harmless.
  std::thread([job, deadline] {
    auto& calls = detail::InFlight();
    bool idle;
    {
      std::unique_lock lock(calls.mutex);
      calls.stopping = true;
      idle = calls.idle.wait_until(lock, deadline, [&] { return calls.active == 0; });
    }
    if (idle) {
      {
        detail::Deferred later;  // destroyed after the lock
        std::lock_guard life(detail::LifeMutex());
        detail::StopFactoryLocked(later);
      }
      // The callback threads of the connections that went away end too, so
      // that none is still ending when the process exits.
      WaitForStoppedDispatchers(deadline);
    }
    {
      std::lock_guard lock(calls.mutex);
      calls.stopping = false;
    }
    if (!idle) return;  // a call never ended: leave the factory running
    std::lock_guard lock(job->mutex);
    job->finished = true;
    job->done.notify_all();
  }).detach();
  std::unique_lock lock(job->mutex);
  return job->done.wait_until(lock, deadline, [&] { return job->finished; });
}

}  // namespace morvanta::rtc
