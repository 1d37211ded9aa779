#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <chrono>
#include <memory>
#include <thread>

#include "app/ui/main_window.h"
#include "app/ui/notice.h"
#include "app/ui/theme.h"

namespace morvanta {
namespace {

using namespace std::chrono_literals;

// Closing schedules the notice for deletion; sending the posted DeferredDelete events now destroys
// it before the next test looks at `CurrentNotice`.
void DismissNotice() {
  if (KVXNotice* notice = CurrentNotice()) notice->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class NoticeTest : public ::testing::Test {
 protected:
  void SetUp() override { DismissNotice(); }
  void TearDown() override { DismissNotice(); }
};

TEST(NoticePlacement, BottomRightSixteenPixelsInsideTheWorkArea) {
  struct Case {
    QRect workArea;
    QSize size;
    QRect want;
  };
  // Each result sits 16 pixels in from the work area's right and bottom edges; for the first, x =
  // 1280 - 16 - 380 = 884 and y = 760 - 16 - 76 = 668. The negative-origin case checks a screen
  // left of the primary one.
  const Case cases[] = {
      {QRect(0, 0, 1280, 760), QSize(380, 76), QRect(884, 668, 380, 76)},
      {QRect(1920, 30, 1280, 1024), QSize(570, 114), QRect(2614, 924, 570, 114)},
      {QRect(-1280, 0, 1280, 1000), QSize(380, 76), QRect(-396, 908, 380, 76)},
  };
  for (const Case& c : cases) EXPECT_EQ(NoticeGeometry(c.workArea, c.size), c.want);
}

TEST(NoticeText, WrapsAndShortensWhatDoesNotFitInTheMiddle) {
  const QFont font = Fonts().ui;
  const QFontMetrics metrics(font);
  const int width = 348;
  const int height = 56;
  // Lines that fit the height: one line plus as many further line spacings as remain, so a font
  // height of 16 with spacing 18 gives 1 + 40 / 18 = 3.
  const int maxLines = 1 + (height - metrics.height()) / metrics.lineSpacing();

  const QStringList shortLines = LayoutNoticeText(QStringLiteral("Short"), font, width, height);
  EXPECT_EQ(shortLines, QStringList{QStringLiteral("Short")});
  const QStringList twoParagraphs =
      LayoutNoticeText(QStringLiteral("Received file from 123456789:\n/tmp/a.txt"), font, width, height);
  EXPECT_EQ(twoParagraphs,
            (QStringList{QStringLiteral("Received file from 123456789:"), QStringLiteral("/tmp/a.txt")}));

  const QString longPath = QStringLiteral("Received file from 123456789:\n/home/user/") +
                           QStringLiteral("very long folder name/").repeated(12) + QStringLiteral("report.pdf");
  const QStringList lines = LayoutNoticeText(longPath, font, width, height);
  ASSERT_EQ(lines.size(), maxLines);
  EXPECT_EQ(lines.front(), QStringLiteral("Received file from 123456789:"));
  // The overlong path is shortened in its middle with an ellipsis, keeping the start of the line
  // and the file name at its end.
  EXPECT_TRUE(lines.back().contains(QChar(0x2026))) << lines.back().toStdString();
  EXPECT_TRUE(lines.back().endsWith(QStringLiteral("report.pdf"))) << "the file name stays visible";
  for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), width) << line.toStdString();
}

TEST_F(NoticeTest, NewerNoticeReplacesTheTextInTheSameWindow) {
  ShowNotice(QStringLiteral("first"));
  KVXNotice* first = CurrentNotice();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->objectName(), QStringLiteral("KVXNotice"));
  EXPECT_TRUE(first->isVisible());
  const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
  // The notice is placed by `NoticeGeometry` on the primary screen's available area, not its full
  // geometry.
  EXPECT_EQ(first->geometry(), NoticeGeometry(work, first->size()));

  ShowNotice(QStringLiteral("second"));
  EXPECT_EQ(CurrentNotice(), first);
  EXPECT_EQ(first->text(), QStringLiteral("second"));
}

TEST_F(NoticeTest, ANewerNoticeRestartsTheLifetime) {
  ShowNotice(QStringLiteral("short"), nullptr, 30ms);
  // A 30 ms lifetime ends on its own; the macro spins the event loop until the notice is gone.
  QTRY_COMPARE(CurrentNotice(), static_cast<KVXNotice*>(nullptr));

  ShowNotice(QStringLiteral("first"), nullptr, 30ms);
  // The second call resets the lifetime to an hour, so 150 ms later the notice, whose first
  // lifetime was 30 ms, must still be open.
  ShowNotice(QStringLiteral("second"), nullptr, 1h);
  QTest::qWait(150);
  ASSERT_NE(CurrentNotice(), nullptr);
  EXPECT_TRUE(CurrentNotice()->isVisible());
}

TEST_F(NoticeTest, ClickClosesWithoutTakingTheFocus) {
  KVXMain window{MainWindowCommands{}};
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  ShowNotice(QStringLiteral("click me"), &window);
  QCoreApplication::processEvents();
  // Showing the notice must leave the main window active.
  EXPECT_EQ(QApplication::activeWindow(), &window);
  QTest::mouseClick(CurrentNotice(), Qt::LeftButton);
  EXPECT_EQ(CurrentNotice(), nullptr);
  EXPECT_EQ(QApplication::activeWindow(), &window);

  // A notice right after the click opens a fresh window, before Qt has
  // deleted the clicked one.
  ShowNotice(QStringLiteral("next"), &window);
  // Flushing deletions here would destroy a reused clicked window; the notice must still be
  // visible, so it is a new window.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_NE(CurrentNotice(), nullptr);
  EXPECT_TRUE(CurrentNotice()->isVisible());
  EXPECT_EQ(CurrentNotice()->text(), QStringLiteral("next"));
}

TEST_F(NoticeTest, PostNoticeFromAnotherThreadArrivesOnTheUiThread) {
  {
    // Without a main window a posted notice is dropped.
    std::thread([] { PostNotice("nobody"); }).join();
    QCoreApplication::processEvents();
    EXPECT_EQ(CurrentNotice(), nullptr);
  }
  KVXMain window{MainWindowCommands{}};
  std::thread([] { PostNotice("A connection attempt from 123 456 789 used a wrong password."); }).join();
  EXPECT_EQ(CurrentNotice(), nullptr) << "nothing happens on the posting thread";
  QTRY_VERIFY(CurrentNotice() != nullptr);
  // The notice is created on the application thread, not the thread that posted it.
  EXPECT_EQ(CurrentNotice()->thread(), QApplication::instance()->thread());
  EXPECT_EQ(CurrentNotice()->text(), QStringLiteral("A connection attempt from 123 456 789 used a wrong password."));
}

}  // namespace
}  // namespace morvanta
