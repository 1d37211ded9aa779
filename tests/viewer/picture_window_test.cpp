// The viewer window drawn off screen: where the picture lands, the strip, the
// texts without a picture, view modes, scrolling and the local key commands.
#include <gtest/gtest.h>

#include <QImage>
#include <QScrollBar>
#include <QTest>

#include <vector>

#include "viewer/picture_window.h"

namespace morvanta {
namespace {

struct FakeHost final : PictureWindowHost {
  TitleFacts facts;
  Monitors monitors;
  std::string problem;
  bool clipboard = false;
  std::vector<int32_t> selected;
  int filesOpened = 0;
  int clipboardToggles = 0;
  int sessionEnds = 0;
  std::vector<bool> saved;

  TitleFacts SessionFacts() override { return facts; }
  Monitors HostMonitors() override { return monitors; }
  std::string HostProblem() override { return problem; }
  bool ClipboardSyncOn() override { return clipboard; }
  void SelectHostMonitor(int32_t index) override { selected.push_back(index); }
  void OpenFilesWindow() override { ++filesOpened; }
  void ToggleClipboardSync() override { ++clipboardToggles; }
  void SendDroppedFiles(std::vector<std::string>) override {}
  void RequestSessionEnd() override { ++sessionEnds; }
  void SaveViewMode(bool actual) override { saved.push_back(actual); }
};

// A picture whose left half is red and right half blue.
void Publish(ViewerPicture& picture, int width, int height) {
  std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &bgra[(static_cast<size_t>(y) * width + x) * 4];
      const bool left = x < width / 2;
      p[0] = left ? 0 : 255;
      p[1] = 0;
      p[2] = left ? 255 : 0;
      p[3] = 255;
    }
  PublishPicture(picture.frame, bgra, width, height, 0);
}

class PictureWindowTest : public ::testing::Test {
 protected:
  PictureWindowTest() : window(picture, host, viewOnly, true) {}

  QImage Grab() { return window.grab().toImage().convertToFormat(QImage::Format_RGB32); }

  ViewerPicture picture;
  FakeHost host;
  std::atomic<bool> viewOnly{false};
  PictureWindow window;
};

TEST_F(PictureWindowTest, FitModeScalesTheFullPictureIntoTheAreaBelowTheStrip) {
  ASSERT_EQ(34, window.StripHeight()) << "96 DPI off screen";
  window.resize(960, 574);
  Publish(picture, 1920, 1080);
  QImage shot = Grab();
  EXPECT_EQ((PixelRect{0, 34, 960, 540}), window.PictureRect());
  EXPECT_EQ(QColor(255, 0, 0), shot.pixelColor(2, 36));
  EXPECT_EQ(QColor(0, 0, 255), shot.pixelColor(957, 571));
  EXPECT_EQ(QColor(32, 32, 36), shot.pixelColor(2, 2)) << "dark strip";
  EXPECT_FALSE(picture.paintPending);

  // A smaller picture is enlarged and centred, with black around it.
  window.resize(1000, 634);
  Publish(picture, 400, 300);
  shot = Grab();
  EXPECT_EQ((PixelRect{100, 34, 800, 600}), window.PictureRect());
  EXPECT_EQ(QColor(0, 0, 0), shot.pixelColor(50, 300));
  const QColor enlarged = shot.pixelColor(110, 300);  // bilinear: nearly pure red
  EXPECT_GT(enlarged.red(), 240);
  EXPECT_LT(enlarged.blue(), 16);
}

TEST_F(PictureWindowTest, WithoutAPictureItWaitsOrShowsTheHostProblem) {
  window.resize(800, 600);
  QImage waiting = Grab();
  EXPECT_EQ(PixelRect{}, window.PictureRect());
  host.problem = "capture failed";
  QImage problem = Grab();
  EXPECT_NE(waiting, problem) << "the host problem replaces \"Waiting for host...\"";
  int grey = 0;
  for (int x = 0; x < 800; ++x)
    for (int y = 250; y < 350; ++y)
      if (problem.pixelColor(x, y).red() > 100) ++grey;
  EXPECT_GT(grey, 20) << "text in the middle";
}

TEST_F(PictureWindowTest, ActualSizeScrollsByLinesAndFitResetsIt) {
  window.resize(1000, 634);
  Publish(picture, 1920, 1080);
  Grab();
  testing::internal::CaptureStdout();
  window.SetViewMode(true, true);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ("[viewer] view actual size (1:1)\n", log);
  ASSERT_EQ(std::vector<bool>{true}, host.saved);
  window.UpdateScrollBars();
  auto* hBar = window.findChildren<QScrollBar*>()[0];
  ASSERT_EQ(Qt::Horizontal, hBar->orientation());
  EXPECT_FALSE(hBar->isHidden());
  hBar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  Grab();
  EXPECT_EQ(-64, window.PictureRect().left);
  EXPECT_EQ(34, window.PictureRect().top);

  testing::internal::CaptureStdout();
  window.SetViewMode(false, false);
  EXPECT_TRUE(hBar->isHidden());
  Grab();
  window.SetViewMode(true, false);
  testing::internal::GetCapturedStdout();
  Grab();
  EXPECT_EQ(0, window.PictureRect().left) << "fit mode reset the scroll position";
  EXPECT_EQ(1u, host.saved.size()) << "no save asked";
}

TEST_F(PictureWindowTest, StripClicksAndLocalKeys) {
  window.resize(1280, 760);
  Grab();  // lays out the strip
  // The view-mode button is the fifth; find it by scanning the strip row.
  testing::internal::CaptureStdout();
  QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(12, 17));  // files
  EXPECT_EQ(1, host.filesOpened);

  // Ctrl+Alt+M: next monitor only with more than one.
  host.monitors.list = Json::parse(R"([{"w":1920,"h":1080,"primary":true},{"w":1920,"h":1080,"primary":false}])");
  host.monitors.current = 1;
  QTest::keyClick(&window, Qt::Key_M, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_EQ(std::vector<int32_t>{0}, host.selected);
  host.monitors.list = Json::parse(R"([{"w":1920,"h":1080,"primary":true}])");
  host.monitors.current = 0;
  QTest::keyClick(&window, Qt::Key_M, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_EQ(1u, host.selected.size());
  QTest::keyClick(&window, Qt::Key_F, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_EQ(2, host.filesOpened);
  testing::internal::GetCapturedStdout();
}

TEST_F(PictureWindowTest, TitleCarriesTheSecondsFiguresAndFlags) {
  host.facts.targetId = "123456789";
  host.facts.pathStatus = "DIRECT";
  host.facts.safetyCode = "987654";
  host.facts.verified = true;
  Publish(picture, 640, 480);
  picture.counters.frames = 30;
  picture.counters.bytes = 250000;
  picture.counters.latencySum = 30 * 9000;
  picture.counters.latencyCount = 30;
  viewOnly = true;
  testing::internal::CaptureStdout();
  window.RefreshTitle();
  const std::string log = testing::internal::GetCapturedStdout();
  const std::string title =
      "Morvanta Remote - 123456789 - 640x480 | 30 fps | 9 ms | 2.00 Mbps | DIRECT | VIEW ONLY | code 987654";
  EXPECT_EQ(QString::fromStdString(title), window.windowTitle());
  EXPECT_EQ("[viewer] " + title + " | dec 0 ms\n", log);
}

TEST_F(PictureWindowTest, ClosingAsksForTheSessionEnd) {
  window.show();
  window.close();
  EXPECT_EQ(1, host.sessionEnds);
  EXPECT_TRUE(window.isVisible()) << "the shutdown hides the window";
}

}  // namespace
}  // namespace morvanta
