// The stream thread's start at the later of verification and channel open,
// and its hand-over at the session end.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "host/stream_control.h"
#include "peer/control_messages.h"
#include "support/fake_host_platform.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace morvanta {
namespace {

class Channel final : public rtc::DataChannel {
 public:
  void onOpen(OpenHandler) override {}
  void onClosed(ClosedHandler) override {}
  void onMessage(MessageHandler) override {}
  void onBufferedAmountLow(BufferedAmountLowHandler) override {}
  bool send(std::string_view, bool) override { return open; }
  bool isOpen() const override { return open; }
  std::string label() const override { return "video"; }
  uint64_t bufferedAmount() const override { return 0; }
  void setBufferedAmountLowThreshold(uint64_t) override {}
  void close() override { open = false; }
  std::atomic<bool> open{true};
};

class Session final : public StreamSession {
 public:
  void ReportToViewer(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back(text);
  }
  void PublishMonitorList() override {}
  void RequestSessionEnd(SessionEndReason) override {}
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> lock(mutex);
    return reports;
  }
  std::mutex mutex;
  std::vector<std::string> reports;
};

TEST(StreamController, StartsOnceAtTheLaterEventAndHandsTheThreadToTheSessionEnd) {
  StreamRequests requests;
  Session session;
  // The platform's capture cannot start, so the thread keeps retrying it
  // until the session ends.
  testing::FakeHostPlatform platform;
  StreamController controller(requests, session, platform);
  auto video = std::make_shared<Channel>();

  morvanta::testing::LogCapture quiet;  // the capture's retries complain until the end
  video->open = false;
  EXPECT_FALSE(controller.StartStreaming(true, video));  // verified, channel not open yet
  video->open = true;
  EXPECT_FALSE(controller.StartStreaming(false, video));  // channel open, not verified yet
  EXPECT_FALSE(controller.StartStreaming(true, nullptr));
  EXPECT_TRUE(controller.StartStreaming(true, video));   // both
  EXPECT_FALSE(controller.StartStreaming(true, video));  // already streaming

  ASSERT_TRUE(morvanta::testing::WaitUntil(std::chrono::seconds(5), [&] { return !session.Reports().empty(); }));
  EXPECT_EQ(session.Reports()[0], "host cannot capture its screen: no screen in this test");

  requests.requestedMonitor = 1;
  std::thread thread = controller.EndSession();
  ASSERT_TRUE(thread.joinable());
  const auto endStart = std::chrono::steady_clock::now();
  thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - endStart, std::chrono::seconds(2));
  EXPECT_EQ(requests.requestedMonitor.load(), 0);
  EXPECT_FALSE(controller.State().streamingActive.load());
  EXPECT_FALSE(controller.EndSession().joinable());

  // The next session streams again.
  EXPECT_TRUE(controller.StartStreaming(true, video));
  controller.EndSession().join();
  EXPECT_EQ(control::MonitorListText(controller.MonitorListDocument()), "mons:{\"cur\":0,\"list\":[]}");
}

}  // namespace
}  // namespace morvanta
