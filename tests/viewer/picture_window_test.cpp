// The viewer window drawn off screen: where the picture lands, the strip, the
// texts without a picture, view modes, scrolling and the local key commands.
#include <gtest/gtest.h>

#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <vector>

#include "platform/keyboard_grab.h"
#include "support/log_capture.h"
#include "viewer/input_capture.h"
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
  EXPECT_EQ((ViewRect{0, 34, 960, 540}), window.PictureRect());
  EXPECT_EQ(QColor(255, 0, 0), shot.pixelColor(2, 36));
  EXPECT_EQ(QColor(0, 0, 255), shot.pixelColor(957, 571));
  EXPECT_EQ(QColor(32, 32, 36), shot.pixelColor(2, 2)) << "dark strip";
  EXPECT_FALSE(picture.paintPending);

  // A smaller picture is enlarged and centred, with black around it.
  window.resize(1000, 634);
  Publish(picture, 400, 300);
  shot = Grab();
  EXPECT_EQ((ViewRect{100, 34, 800, 600}), window.PictureRect());
  EXPECT_EQ(QColor(0, 0, 0), shot.pixelColor(50, 300));
  const QColor enlarged = shot.pixelColor(110, 300);  // bilinear: nearly pure red
  EXPECT_GT(enlarged.red(), 240);
  EXPECT_LT(enlarged.blue(), 16);
}

TEST_F(PictureWindowTest, WithoutAPictureItWaitsOrShowsTheHostProblem) {
  window.resize(800, 600);
  QImage waiting = Grab();
  EXPECT_EQ(ViewRect{}, window.PictureRect());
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
  morvanta::testing::LogCapture capture;
  window.SetViewMode(true, true);
  const std::string log = capture.Take();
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

  window.SetViewMode(false, false);
  EXPECT_TRUE(hBar->isHidden());
  Grab();
  window.SetViewMode(true, false);
  Grab();
  EXPECT_EQ(0, window.PictureRect().left) << "fit mode reset the scroll position";
  EXPECT_EQ(1u, host.saved.size()) << "no save asked";
}

TEST_F(PictureWindowTest, StripClicksAndLocalKeys) {
  window.resize(1280, 760);
  Grab();  // lays out the strip
  // The view-mode button is the fifth; find it by scanning the strip row.
  morvanta::testing::LogCapture capture;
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
}

// Records the areas the window was asked to repaint.
class PaintSpy final : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted += static_cast<QPaintEvent*>(event)->region();
    return false;
  }
  QRegion painted;
};

TEST_F(PictureWindowTest, TheClipboardSwitchRepaintsTheStripFromTheMenuAndTheStrip) {
  // While a still is shown nothing else repaints the window.
  window.resize(1280, 760);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QApplication::processEvents();
  PaintSpy spy;
  window.installEventFilter(&spy);
  const QRect strip(0, 0, 1280, 34);

  window.RunMenuCommand(PictureWindow::MenuCommand::ClipboardSync);
  EXPECT_EQ(1, host.clipboardToggles);
  QApplication::processEvents();
  EXPECT_TRUE(spy.painted.contains(strip)) << "the strip still shows the old state";

  // The strip's own switch, the third button (found between the strip's
  // background stretches).
  const QImage shot = Grab();
  const QColor background(32, 32, 36);
  int x = 8;
  for (int button = 0; button < 2; ++button) {
    while (x < 1280 && shot.pixelColor(x, 17) != background) ++x;
    while (x < 1280 && shot.pixelColor(x, 17) == background) ++x;
  }
  spy.painted = QRegion();
  QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(x + 4, 17));
  EXPECT_EQ(2, host.clipboardToggles);
  QApplication::processEvents();
  EXPECT_TRUE(spy.painted.contains(strip));
  window.removeEventFilter(&spy);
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
  morvanta::testing::LogCapture capture;
  window.RefreshTitle();
  const std::string log = capture.Take();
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

// The window with its input capture: what the user's keys, clicks, drags and
// wheels put into the input queue.
class PictureWindowInputTest : public ::testing::Test {
 protected:
  PictureWindowInputTest() {
    window.resize(960, 574);
    Publish(picture, 1920, 1080);
    window.show();
    window.grab();  // paints: the picture lies at (0, 34, 960 × 540)
  }

  void Send(QEvent* event) { QApplication::sendEvent(&window, event); }
  void KeyEvent(QEvent::Type type, int key, Qt::KeyboardModifiers mods, quint32 keycode, bool repeat = false) {
    QKeyEvent e(type, key, mods, keycode, 0, 0, QString(), repeat);
    Send(&e);
  }
  void Mouse(QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held) {
    QMouseEvent e(type, at, window.mapToGlobal(at), button, held, Qt::NoModifier);
    Send(&e);
  }
  std::vector<InputEvent> Drain() {
    std::vector<InputEvent> out;
    std::atomic<bool> ending{false};
    while (queue.Size() > 0) out.push_back(*DecodeInputEvent(*queue.Pop(ending)));
    return out;
  }

  ViewerPicture picture;
  FakeHost host;
  std::atomic<bool> viewOnly{false};
  InputQueue queue;
  InputCapture capture{queue, viewOnly, [] { return true; }};
  PictureWindow window{picture, host, viewOnly, true, &capture};
};

TEST_F(PictureWindowInputTest, EveryKeyGoesToTheHostExceptTheWindowsOwnCommands) {
  ASSERT_EQ((ViewRect{0, 34, 960, 540}), window.PictureRect());
  // Tab would move the focus and Alt+F4 close the window: both are the host's.
  KeyEvent(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier, 23);
  KeyEvent(QEvent::KeyRelease, Qt::Key_Tab, Qt::NoModifier, 23);
  KeyEvent(QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier, 64);
  KeyEvent(QEvent::KeyPress, Qt::Key_F4, Qt::AltModifier, 70);
  KeyEvent(QEvent::KeyRelease, Qt::Key_F4, Qt::AltModifier, 70);
  KeyEvent(QEvent::KeyRelease, Qt::Key_Alt, Qt::NoModifier, 64);
  // A held key repeats as presses only.
  KeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38);
  KeyEvent(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, 38, true);
  KeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, true);
  KeyEvent(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, 38);
  EXPECT_EQ(Drain(), (std::vector<InputEvent>{{4, 0x0F, 0}, {4, 0x0F, 2}, {4, 0x38, 0}, {4, 0x3E, 0}, {4, 0x3E, 2},
                                              {4, 0x38, 2}, {4, 0x1E, 0}, {4, 0x1E, 0}, {4, 0x1E, 2}}));
  EXPECT_TRUE(window.isVisible()) << "Alt+F4 did not close the viewer";

  // Ctrl+Alt+M and Ctrl+Alt+F stay in the viewer, releases included; the
  // Ctrl and Alt around them are the host's.
  morvanta::testing::LogCapture capture;
  const auto ctrlAlt = Qt::ControlModifier | Qt::AltModifier;
  KeyEvent(QEvent::KeyPress, Qt::Key_M, ctrlAlt, 58);
  KeyEvent(QEvent::KeyRelease, Qt::Key_M, ctrlAlt, 58);
  KeyEvent(QEvent::KeyPress, Qt::Key_F, ctrlAlt, 41);
  KeyEvent(QEvent::KeyRelease, Qt::Key_F, ctrlAlt, 41);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(1, host.filesOpened);

  // View only: nothing goes out and the keys are the window's again.
  viewOnly = true;
  KeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38);
  Mouse(QEvent::MouseButtonPress, {100, 100}, Qt::LeftButton, Qt::LeftButton);
  Mouse(QEvent::MouseButtonRelease, {100, 100}, Qt::LeftButton, Qt::NoButton);
  EXPECT_TRUE(Drain().empty());
}

TEST_F(PictureWindowInputTest, ADragFromThePictureKeepsReachingTheHostOverTheStripAndOutside) {
  // Drained after each step: queued moves in a row collapse into the last.
  Mouse(QEvent::MouseMove, {0, 34}, Qt::NoButton, Qt::NoButton);
  EXPECT_EQ(Drain(), (std::vector<InputEvent>{{1, 0, 0}}));
  Mouse(QEvent::MouseButtonPress, {480, 304}, Qt::LeftButton, Qt::LeftButton);
  EXPECT_EQ(Drain(), (std::vector<InputEvent>{{1, 32767, 32767}, {2, 0, 1}}));
  Mouse(QEvent::MouseMove, {480, 10}, Qt::NoButton, Qt::LeftButton);  // over the strip
  EXPECT_EQ(Drain(), (std::vector<InputEvent>{{1, 32767, 0}}));
  Mouse(QEvent::MouseMove, {-40, -30}, Qt::NoButton, Qt::LeftButton);  // outside the window
  EXPECT_EQ(Drain(), (std::vector<InputEvent>{{1, 0, 0}}));
  Mouse(QEvent::MouseButtonRelease, {480, 10}, Qt::LeftButton, Qt::NoButton);
  EXPECT_EQ(Drain(), (std::vector<InputEvent>{{1, 32767, 0}, {2, 0, 0}}));
  // Without a button the strip is the viewer's: no moves, no clicks.
  Mouse(QEvent::MouseMove, {300, 12}, Qt::NoButton, Qt::NoButton);
  Mouse(QEvent::MouseButtonPress, {300, 12}, Qt::MiddleButton, Qt::MiddleButton);
  Mouse(QEvent::MouseButtonRelease, {300, 12}, Qt::MiddleButton, Qt::NoButton);
  EXPECT_TRUE(Drain().empty());

  // A left press on the strip is a strip click even while a button held
  // since a press on the picture keeps the mouse; the held button's release
  // still reaches the host.
  Mouse(QEvent::MouseButtonPress, {480, 304}, Qt::RightButton, Qt::RightButton);
  EXPECT_EQ(Drain(), (std::vector<InputEvent>{{1, 32767, 32767}, {2, 1, 1}}));
  Mouse(QEvent::MouseButtonPress, {12, 17}, Qt::LeftButton, Qt::LeftButton | Qt::RightButton);  // "Files"
  Mouse(QEvent::MouseButtonRelease, {12, 17}, Qt::LeftButton, Qt::RightButton);
  EXPECT_EQ(1, host.filesOpened);
  Mouse(QEvent::MouseButtonRelease, {12, 17}, Qt::RightButton, Qt::NoButton);
  EXPECT_EQ(Drain(), (std::vector<InputEvent>{{1, 819, 0}, {2, 1, 0}}));

  // Right and middle buttons on the picture, and both wheels: Qt's
  // horizontal delta is positive to the left, the protocol's to the right.
  Mouse(QEvent::MouseButtonPress, {0, 34}, Qt::RightButton, Qt::RightButton);
  Mouse(QEvent::MouseButtonRelease, {0, 34}, Qt::RightButton, Qt::NoButton);
  QWheelEvent up({100, 100}, window.mapToGlobal(QPointF(100, 100)), {}, {0, 120}, Qt::NoButton, Qt::NoModifier,
                 Qt::NoScrollPhase, false);
  Send(&up);
  QWheelEvent left({100, 100}, window.mapToGlobal(QPointF(100, 100)), {}, {40, 0}, Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
  Send(&left);
  // With Alt held Qt reports a vertical notch as horizontal: the host gets
  // the vertical wheel back.
  QWheelEvent altDown({100, 100}, window.mapToGlobal(QPointF(100, 100)), {}, {-120, 0}, Qt::NoButton,
                      Qt::AltModifier, Qt::NoScrollPhase, false);
  Send(&altDown);
  EXPECT_EQ(Drain(), (std::vector<InputEvent>{{1, 0, 0}, {2, 1, 1}, {2, 1, 0}, {3, 120, 0}, {3, -40, 1}, {3, -120, 0}}));
}

// What the window asked of the keyboard grab.
struct FakeGrabber final : KeyboardGrabber {
  explicit FakeGrabber(bool& refuse) : refuse(refuse) {}
  bool Grab(void*, uint64_t) override {
    ++grabs;
    return !refuse;
  }
  void Release(void*) override { ++releases; }
  bool& refuse;
  int grabs = 0;
  int releases = 0;
};

TEST_F(PictureWindowInputTest, TheKeyboardIsGrabbedWhileTheActiveWindowSendsInputAndNoMenuIsOpen) {
  bool refuse = false;
  auto owned = std::make_unique<FakeGrabber>(refuse);
  FakeGrabber& grabber = *owned;
  window.UseKeyboardGrabber(std::move(owned));
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  EXPECT_TRUE(window.KeyboardGrabbed());

  // View only gives the keyboard back; control takes it again.
  window.ToggleViewOnly();
  EXPECT_FALSE(window.KeyboardGrabbed());
  window.ToggleViewOnly();
  EXPECT_TRUE(window.KeyboardGrabbed());

  // The window's own menus run without it (they take the keyboard
  // themselves), and it is taken again afterwards.
  bool grabbedInMenu = true;
  QTimer::singleShot(0, [&] {
    grabbedInMenu = window.KeyboardGrabbed();
    if (QWidget* menu = QApplication::activePopupWidget()) menu->close();
  });
  window.ShowWindowMenu(window.mapToGlobal(QPoint(100, 100)));
  EXPECT_FALSE(grabbedInMenu);
  window.activateWindow();  // off screen the popup took the activation
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.KeyboardGrabbed(); }, 2000));

  // Another window taking the focus gets the keyboard back.
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  EXPECT_FALSE(window.KeyboardGrabbed());

  // A refused grab (the window manager holding the keyboard for a moment) is
  // tried again until it succeeds.
  refuse = true;
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  EXPECT_FALSE(window.KeyboardGrabbed());
  refuse = false;
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.KeyboardGrabbed(); }, 2000));

  // Closing the window ends the session: no more grab.
  window.close();
  EXPECT_FALSE(window.KeyboardGrabbed());
  EXPECT_EQ(grabber.releases, 4);
}

}  // namespace
}  // namespace morvanta
