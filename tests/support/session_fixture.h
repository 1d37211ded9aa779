#pragma once
// One builder for the host's and the viewer's session tests: the session on
// fakes (recording signals and local user, fake peer connections, a manual
// verification timer; the host also a fake platform, which a test may fill
// before or after), and, unless told otherwise, its peer made with an open
// control channel, verified as the verification would leave it.
#include <memory>
#include <string>
#include <string_view>

#include "host/host_session.h"
#include "support/fake_host_platform.h"
#include "support/fake_rtc.h"
#include "support/fake_session_ports.h"
#include "support/log_capture.h"
#include "support/manual_timer.h"
#include "viewer/viewer_session.h"

namespace morvanta::testing {

enum class ControlChannel { None, Open, OpenVerified };

struct SessionFakes {
  static VerifySettings ManualVerify() { return VerifySettings{std::make_shared<ManualTimer>(), kVerifyTimeout}; }

  // A control text from the partner; returns the log lines it caused.
  std::string Deliver(std::string_view text) {
    LogCapture log;
    control->Deliver(text, false);
    return log.Text();
  }

  RecordingSignals signals;
  RecordingUi ui;
  std::shared_ptr<FakeConnections> connections = std::make_shared<FakeConnections>();
  std::shared_ptr<FakeDataChannel> control;  // with ControlChannel::Open...
};

// The host receives the control channel the viewer made.
struct HostSessionFixture : SessionFakes {
  explicit HostSessionFixture(ControlChannel channel = ControlChannel::OpenVerified,
                              std::unique_ptr<FakeHostPlatform> owned = std::make_unique<FakeHostPlatform>())
      : platform(*owned), host(signals, ui, FakePeerBackend(connections), std::move(owned), ManualVerify()) {
    if (channel == ControlChannel::None) return;
    host.Link().CreateSessionPeer(Json::array(), false);
    control = std::make_shared<FakeDataChannel>("control", false);
    connections->back()->FireDataChannel(control);
    control->SetOpen(true);
    host.Link().E2e().peerVerified = channel == ControlChannel::OpenVerified;
  }
  StreamRequests& Requests() { return host.Requests(); }

  FakeHostPlatform& platform;
  HostSession host;
};

// The viewer makes the control channel itself.
struct ViewerSessionFixture : SessionFakes {
  explicit ViewerSessionFixture(ControlChannel channel = ControlChannel::OpenVerified)
      : viewer(signals, ui, FakePeerBackend(connections), ManualVerify()) {
    if (channel == ControlChannel::None) return;
    viewer.Link().CreateSessionPeer(Json::array(), false);
    control = connections->back()->Created("control");
    control->SetOpen(true);
    viewer.Link().E2e().peerVerified = channel == ControlChannel::OpenVerified;
  }

  ViewerSession viewer;
};

}  // namespace morvanta::testing
