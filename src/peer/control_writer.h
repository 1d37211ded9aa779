#pragma once
// The control channel's verified messages in each role, as calls: one writer
// per role, the sending half beside the dispatchers (control_dispatch.h).
// Both write through a ControlOutput (the session link) and never queue: a
// message for a closed channel is dropped and reported as not sent. Header
// only, so the viewer's picture core uses it without linking the peer link.
#include <atomic>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "peer/control_messages.h"

namespace morvanta {

// Where the writers' texts go. Any thread.
class ControlOutput {
 public:
  virtual ~ControlOutput() = default;
  // The control channel exists and is open.
  virtual bool ControlOpen() const = 0;
  // Sends one text when the channel is open; false when it was not sent.
  virtual bool SendControl(std::string_view text) = 0;
};

// What the host tells the viewer.
class HostControlWriter {
 public:
  explicit HostControlWriter(ControlOutput& out) : out_(out) {}
  // "err:" + problem; an empty problem clears the viewer's.
  bool ReportProblem(std::string_view problem) { return out_.SendControl(control::HostProblemText(problem)); }
  // "mons:" + the monitor list document ({"cur":n,"list":[...]}).
  bool PublishMonitors(const Json& document) { return out_.SendControl(control::MonitorListText(document)); }

 private:
  ControlOutput& out_;
};

// What the viewer asks of the host. Any thread (the link's, the decode
// thread, the UI thread).
class ViewerControlWriter {
 public:
  explicit ViewerControlWriter(ControlOutput& out) : out_(out) {}
  // "key" unless a request is outstanding; false when nothing was sent.
  bool RequestKeyFrame() {
    if (!out_.ControlOpen()) return false;
    if (keyRequested_.exchange(true)) return false;
    if (out_.SendControl(control::kKeyFrame)) return true;
    // Nothing is outstanding when the request never left.
    keyRequested_ = false;
    return false;
  }
  // The decoder produced a picture: the outstanding request is answered.
  void KeyFrameArrived() { keyRequested_ = false; }
  bool KeyFrameOutstanding() const { return keyRequested_.load(); }
  // "decfail": the video cannot be shown, the host falls back one step.
  bool ReportDecodeFailure() { return out_.SendControl(control::kDecodeFailure); }
  // "caps:still", sent once the host is verified.
  bool AnnounceStillSupport() { return out_.SendControl(control::kStillSupport); }
  // "mon:" + index; negative indexes are not sent.
  bool SelectMonitor(int32_t index) {
    if (index < 0) return false;
    return out_.SendControl(control::MonitorRequestText(index));
  }

 private:
  ControlOutput& out_;
  std::atomic<bool> keyRequested_{false};
};

}  // namespace morvanta
