#pragma once
// The ways out of the session link, one small interface per concern. The host
// session (src/host/) and the viewer session (src/viewer/) implement the ones
// of their role; the process's run implements the signalling sender and the
// session UI.
//
// Every call may come from any thread (the connection's callback thread, the
// verification timer, the caller of RequestSessionEnd): implementations only
// post to the UI thread, touch atomics or do short thread-safe work.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "net/signal_sender.h"
#include "peer/chunking.h"

namespace morvanta {

namespace rtc {
class DataChannel;
}

// The process's UI thread as the session sees it.
class SessionUi {
 public:
  virtual ~SessionUi() = default;
  // The first RequestSessionEnd of a session. App: post the session end to
  // the main window (its handler ends the session on the UI thread). Viewer:
  // end the UI loop, which starts the process's shutdown.
  virtual void PostSessionEnd() = 0;
  // A status report to the app's main window (the viewer's only; the app
  // ignores it).
  virtual void ReportStatus(const std::string& text) = 0;
  // The peer is verified and the safety code is known: repaint what shows it
  // (the host's banner).
  virtual void ShowVerified(const std::string& safetyCode) = 0;
};

// Owns the "clip" channel's handlers in either role.
class ClipChannelOwner {
 public:
  virtual ~ClipChannelOwner() = default;
  // A received (host) or created (viewer) clipboard channel of the current session.
  virtual void AttachClipChannel(const std::shared_ptr<rtc::DataChannel>& channel) = 0;
};

// --- host -----------------------------------------------------------------------

// The input channel's receiver on the host.
class InputSink {
 public:
  virtual ~InputSink() = default;
  // One binary message of the input channel; only ever called once the peer
  // is verified.
  virtual void OnInputMessage(std::string_view message) = 0;
  // Releases every key and mouse button the partner still holds down (the
  // first RequestSessionEnd of a session).
  virtual void ReleaseHeldInput() = 0;
};

// The host's stream.
class StreamControl {
 public:
  virtual ~StreamControl() = default;
  // Called at the verification and when the video channel is open; starts the
  // stream thread at the later of the two (does nothing until both happened).
  virtual void StartStreaming() = 0;
  // Sends the monitor list ("mons:") on the control channel; called at the
  // verification.
  virtual void PublishMonitors() = 0;
};

// What the viewer's verified control messages ask of the host.
class HostControlHandler {
 public:
  virtual ~HostControlHandler() = default;
  virtual void OnKeyFrameRequest() = 0;                // "key"
  virtual void OnDecodeFailure() = 0;                  // "decfail"
  virtual void OnStillSupport() = 0;                   // "caps:still"
  virtual void OnMonitorRequest(int64_t index) = 0;    // "mon:" + index (not yet checked)
};

// --- viewer ---------------------------------------------------------------------

// Complete frames and stills from the video channel (verified sessions only).
class VideoSink {
 public:
  virtual ~VideoSink() = default;
  virtual void OnVideoUnit(VideoUnit&& unit) = 0;
  // The channels exist: start the decode and input threads (once per process).
  virtual void StartViewerThreads() = 0;
};

// What the host's verified control messages tell the viewer.
class ViewerControlHandler {
 public:
  virtual ~ViewerControlHandler() = default;
  // "err:" + text, already cut to its limit; empty clears the problem.
  virtual void OnHostProblem(std::string text) = 0;
  // "mons:" + a JSON object: its `list` (an array, empty when missing) and `cur`.
  virtual void OnHostMonitors(Json list, int32_t current) = 0;
};

}  // namespace morvanta
