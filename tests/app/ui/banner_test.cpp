// The host's banner off screen: its text with and without the safety code,
// where it goes, its colours, that it never takes the focus, and its click.
#include "app/ui/banner.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QTest>

namespace morvanta {
namespace {

TEST(Banner, SaysTheScreenIsViewedAndAddsTheCodeOnceThereIsOne) {
  EXPECT_EQ(BannerText("").toStdString(),
            "\u25CF Morvanta Remote: your screen is being viewed  -  click here to disconnect");
  // With a code, three spaces, a bar and three spaces join it to the base text; an empty code
  // leaves the base text unchanged.
  EXPECT_EQ(BannerText("123 456").toStdString(),
            "\u25CF Morvanta Remote: your screen is being viewed  -  click here to disconnect   |   code 123 456");
}

TEST(Banner, SitsAtTheTopCentreOfThePrimaryMonitorUnscaled) {
  // Width 700 and height 30 stay fixed while x centres the banner on the monitor: 0 + (1920 - 700)
  // / 2 = 610, and in the next case 1280 + 930 = 2210.
  EXPECT_EQ(BannerGeometry(QRect(0, 0, 1920, 1080)), QRect(610, 0, 700, 30));
  // A primary monitor right of another one.
  EXPECT_EQ(BannerGeometry(QRect(1280, 0, 2560, 1440)), QRect(2210, 0, 700, 30));
  // A monitor narrower than 700 gives (640 - 700) / 2 = -30, so the banner overhangs both sides; y
  // follows the monitor's top edge.
  EXPECT_EQ(BannerGeometry(QRect(0, 200, 640, 480)), QRect(-30, 200, 700, 30));
}

TEST(Banner, IsARedToolWindowThatNeverTakesTheFocusAndEndsTheSessionWhenClicked) {
  int clicks = 0;
  KVXBanner banner([&clicks] { ++clicks; });
  EXPECT_EQ(banner.objectName(), "KVXBanner");
  const Qt::WindowFlags flags = banner.windowFlags();
  EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
  EXPECT_TRUE(flags & Qt::FramelessWindowHint);
  EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(flags & Qt::WindowDoesNotAcceptFocus);
  EXPECT_EQ(banner.focusPolicy(), Qt::NoFocus);

  banner.ShowOn();
  EXPECT_EQ(banner.size(), QSize(700, 30));
  QImage shot = banner.grab().toImage();
  // Pixel (2,2) lies in the corner, away from the text, so it shows the red background.
  EXPECT_EQ(shot.pixelColor(2, 2), QColor(200, 30, 30));
  bool white = false;  // the text
  for (int x = 0; x < shot.width() && !white; ++x)
    for (int y = 0; y < shot.height() && !white; ++y) white = shot.pixelColor(x, y) == QColor(255, 255, 255);
  EXPECT_TRUE(white);
  EXPECT_EQ(banner.Text(), BannerText(""));
  banner.SetSafetyCode("012 345");
  EXPECT_EQ(banner.Text(), BannerText("012 345"));

  // A right click must not end the session; only the left button runs the callback.
  QTest::mouseClick(&banner, Qt::RightButton, {}, QPoint(350, 15));
  EXPECT_EQ(clicks, 0);
  QTest::mouseClick(&banner, Qt::LeftButton, {}, QPoint(350, 15));
  EXPECT_EQ(clicks, 1);
}

}  // namespace
}  // namespace morvanta
