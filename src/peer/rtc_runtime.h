#pragma once
// The process-wide libwebrtc factory and its threads, shared by every
// connection of the adapter. Internal to the rtc*.cpp files.
#include <api/peer_connection_interface.h>

#include <functional>
#include <memory>
#include <vector>

namespace morvanta::rtc::detail {

// Objects whose destruction may run user code (a callback holding the last
// reference to a connection): destroyed only after the life lock is let go.
using Deferred = std::vector<std::shared_ptr<void>>;

// Something holding libwebrtc objects that must go before the factory does.
// Both calls run under the runtime's life lock, never on the signalling
// thread.
class LibraryOwner {
 public:
  virtual void CloseLibrary() = 0;  // close, keep the objects
  // Drops every libwebrtc reference; our own objects go into `later`.
  virtual void ReleaseLibrary(Deferred& later) = 0;
 protected:
  ~LibraryOwner() = default;
};

// Held by every method that calls into libwebrtc, so that Cleanup never
// stops the threads under a running call. False while Cleanup runs.
class CallGuard {
 public:
  CallGuard();
  ~CallGuard();
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  bool ok_;
};

// Creates a connection on the factory (started on first use) and registers
// `owner`, which must call Unregister before it goes. nullptr on failure.
::rtc::scoped_refptr<webrtc::PeerConnectionInterface> CreateLibraryConnection(
    const webrtc::PeerConnectionInterface::RTCConfiguration& config, bool loopbackOnly,
    webrtc::PeerConnectionObserver* observer, LibraryOwner* owner);

// Runs `fn` on the factory's signalling thread and waits for it. libwebrtc
// changes a connection's session descriptions there (candidates are added to
// the local one while gathering), so they are read only there. Call under a
// CallGuard, which keeps the factory alive; false without a factory.
bool RunOnSignalingThread(const std::function<void()>& fn);

// Removes `owner` and, when Cleanup has not done so already, has it close and
// release its objects while the factory is still alive.
void Unregister(LibraryOwner* owner);

}  // namespace morvanta::rtc::detail
