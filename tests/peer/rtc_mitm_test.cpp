// The relay-in-the-middle fixture: data crosses, but each end sees a
// certificate other than the other end's.
#include <gtest/gtest.h>

#include "peer/rtc.h"
#include "rtc_test_util.h"

namespace morvanta::rtc {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::string Fingerprint(const std::optional<Description>& d) {
  if (!d) return {};
  const auto at = d->sdp.find("a=fingerprint:sha-256 ");
  if (at == std::string::npos) return {};
  return d->sdp.substr(at, d->sdp.find('\r', at) - at);
}

TEST(RtcMitm, ForwardsChannelDataButEndsSeeDifferentCertificates) {
  auto viewer = CreatePeerConnection(LoopbackConfig());
  auto host = CreatePeerConnection(LoopbackConfig());
  ASSERT_TRUE(viewer && host);
  auto mitm = RelayInTheMiddle::Create({"control", "video"});
  ASSERT_TRUE(mitm);
  ForwardSignals(viewer, mitm->OffererSink());
  mitm->ConnectOfferer(SinkFor(viewer));
  ForwardSignals(host, mitm->AnswererSink());
  mitm->ConnectAnswerer(SinkFor(host));

  Inbox atHost, atViewer;
  ChannelCatch hostChannels;
  hostChannels.Attach(host, [&](const std::shared_ptr<DataChannel>& ch) {
    if (ch->label() == "control") atHost.Attach(ch);
  });
  auto control = viewer->createDataChannel("control");
  ASSERT_TRUE(control && viewer->createDataChannel("video"));
  atViewer.Attach(control);
  ASSERT_TRUE(mitm->Start());
  ASSERT_TRUE(viewer->setLocalDescription());

  ASSERT_TRUE(WaitUntil([&] { return atViewer.Opened() && atHost.Opened(); }));
  // Sent before the far side may be open: the relay holds it until it is.
  ASSERT_TRUE(control->send("auth:from-viewer", false));
  ASSERT_TRUE(WaitUntil([&] { return atHost.Count() == 1; }));
  ASSERT_TRUE(hostChannels.Get("control")->send("auth:from-host", false));
  ASSERT_TRUE(WaitUntil([&] { return atViewer.Count() == 1; }));
  {
    std::lock_guard lock(atHost.mutex);
    EXPECT_EQ(atHost.messages[0].first, "auth:from-viewer");
  }
  EXPECT_EQ(hostChannels.Count(), 2u);

  // What the viewer takes for the host's certificate is the relay's.
  const auto viewerSees = Fingerprint(viewer->remoteDescription());
  const auto hostHas = Fingerprint(host->localDescription());
  const auto hostSees = Fingerprint(host->remoteDescription());
  const auto viewerHas = Fingerprint(viewer->localDescription());
  ASSERT_FALSE(viewerSees.empty() || hostHas.empty() || hostSees.empty() || viewerHas.empty());
  EXPECT_NE(viewerSees, hostHas);
  EXPECT_NE(hostSees, viewerHas);
  viewer->close();
  host->close();
}

}  // namespace
}  // namespace morvanta::rtc
