// The picture path in one process: encoded frames pushed as the video channel
// would push them go through the decode thread and come out painted in the
// window; the shutdown joins the threads in order.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>

#include <wels/codec_api.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_control_output.h"
#include "support/log_capture.h"
#include "viewer/picture_session.h"

namespace morvanta {
namespace {

using namespace std::chrono_literals;

struct FakeLink final : PictureLink {
  // The control channel: key-frame requests go out through the writer.
  FakeControlOutput control;
  ViewerControlWriter writer{control};
  std::mutex mutex;
  std::vector<std::string> inputs;
  void SendInput(const std::string& event) override {
    std::lock_guard lock(mutex);
    inputs.push_back(event);
  }
  std::atomic<bool> accepting{true};
  bool InputAccepted() override { return accepting.load(); }
};

struct QuietHost final : PictureWindowHost {
  TitleFacts SessionFacts() override { return {}; }
  Monitors HostMonitors() override { return {}; }
  std::string HostProblem() override { return {}; }
  bool ClipboardSyncOn() override { return false; }
  void SelectHostMonitor(int32_t) override {}
  void OpenFilesWindow() override {}
  void ToggleClipboardSync() override {}
  void SendDroppedFiles(std::vector<std::string>) override {}
  void RequestSessionEnd() override {}
  void SaveViewMode(bool) override {}
};

// Encodes flat-coloured I420 frames with the system's OpenH264 encoder.
std::vector<std::vector<uint8_t>> EncodeFrames(int width, int height, const std::vector<uint8_t>& lumas) {
  ISVCEncoder* encoder = nullptr;
  EXPECT_EQ(0, WelsCreateSVCEncoder(&encoder));
  SEncParamBase param;
  std::memset(&param, 0, sizeof param);
  param.iUsageType = SCREEN_CONTENT_REAL_TIME;
  param.iPicWidth = width;
  param.iPicHeight = height;
  param.iTargetBitrate = 5000000;
  param.fMaxFrameRate = 60;
  EXPECT_EQ(0, encoder->Initialize(&param));
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> y(width * height), uv(width * height / 4, 128);
  for (uint8_t luma : lumas) {
    std::fill(y.begin(), y.end(), luma);
    SSourcePicture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = width;
    pic.iPicHeight = height;
    pic.iStride[0] = width;
    pic.iStride[1] = pic.iStride[2] = width / 2;
    pic.pData[0] = y.data();
    pic.pData[1] = uv.data();
    pic.pData[2] = uv.data();
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(0, encoder->EncodeFrame(&pic, &info));
    std::vector<uint8_t> au;
    for (int l = 0; l < info.iLayerNum; ++l) {
      size_t size = 0;
      for (int n = 0; n < info.sLayerInfo[l].iNalCount; ++n) size += info.sLayerInfo[l].pNalLengthInByte[n];
      au.insert(au.end(), info.sLayerInfo[l].pBsBuf, info.sLayerInfo[l].pBsBuf + size);
    }
    out.push_back(std::move(au));
  }
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
  return out;
}

template <typename Pred>
bool PumpUntil(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

TEST(PictureSessionTest, PushedFramesArePaintedAndTheShutdownJoinsInOrder) {
  FakeLink link;
  QuietHost host;
  std::atomic<bool> ending{false};
  std::string error;
  auto session = std::make_unique<PictureSession>(link, link.writer, host, CreateOpenH264Decoder(error), ending,
                                                  false, true, false);
  ASSERT_TRUE(link.writer.RequestKeyFrame());
  PictureWindow& window = session->Window();
  window.resize(640 + 0, 360 + window.StripHeight());
  window.show();
  session->StartThreads();
  session->StartThreads();  // a second start changes nothing

  const auto frames = EncodeFrames(640, 360, {60, 60, 200});
  for (const auto& au : frames) {
    VideoUnit item;
    item.payload = au;
    item.timestamp = WallMicros();
    session->PushDecodeItem(std::move(item));
  }
  ASSERT_TRUE(PumpUntil([&] { return session->Picture().counters.totalFrames.load() == 3; }));
  ASSERT_TRUE(PumpUntil([&] { return !session->Picture().paintPending.load(); }));
  const QImage shot = window.grab().toImage();
  const QColor middle = shot.pixelColor(320, window.StripHeight() + 180);
  EXPECT_NEAR(200 * 255 / 219 - 16 * 255 / 219, middle.green(), 6) << "the last frame's grey is on screen";
  EXPECT_EQ((ViewRect{0, window.StripHeight(), 640, 360}), window.PictureRect());
  EXPECT_FALSE(link.writer.KeyFrameOutstanding()) << "a decoded picture answers the key-frame request";

  EXPECT_TRUE(session->Input().Push("event"));
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard lock(link.mutex);
    return link.inputs.size() == 1;
  }));

  morvanta::testing::LogCapture capture;
  ending = true;
  session->StopThreads();
  const std::string log = capture.Take();
  EXPECT_EQ("[viewer] input thread joined\n[viewer] decode thread joined\n[viewer] total frames 3\n", log);
  session.reset();
}

TEST(PictureSessionTest, OverflowAsksForAKeyFrameAndDropsTheBacklog) {
  FakeLink link;
  QuietHost host;
  std::atomic<bool> ending{false};
  PictureSession session(link, link.writer, host, nullptr, ending, false, true, false);
  // Threads not started: the queue only fills.
  session.Picture().stillShown = true;
  for (int i = 0; i < 121; ++i) session.PushDecodeItem(VideoUnit{});
  EXPECT_EQ(0, link.control.Count("key"));
  session.PushDecodeItem(VideoUnit{});
  EXPECT_EQ(1, link.control.Count("key"));
  EXPECT_FALSE(session.Picture().stillShown.load());
  ending = true;
  morvanta::testing::LogCapture capture;
  session.StopThreads();
}

}  // namespace
}  // namespace morvanta
