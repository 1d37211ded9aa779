/*
 * Tests the theme helpers against fixed numbers: the palette colours for dark and light, and the
 * DPI scaling of lengths and font sizes. It also checks that ApplyTheme installs the palette and
 * the Fusion style on the running QApplication, and the exact lines of the About text. The
 * QApplication these calls need comes from the global gtest environment registered in
 * qt_environment.cpp of the same binary. The ApplyTheme test changes process-wide state, so it
 * restores the dark-theme setting it found before it ends.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QStyle>

#include "app/ui/about.h"
#include "app/ui/theme.h"
#include "core/product.h"

namespace morvanta {
namespace {

TEST(Theme, PaletteCarriesTheThemeColours) {
  struct Case {
    bool dark;
    QColor background, edit, text, idText;
  };
  const Case cases[] = {
      {true, QColor(32, 32, 36), QColor(48, 48, 54), QColor(232, 232, 236), QColor(110, 170, 255)},
      {false, QColor(240, 240, 240), QColor(255, 255, 255), QColor(20, 20, 20), QColor(20, 90, 170)},
  };
  for (const Case& c : cases) {
    const ThemeColors colors = ThemeColorsFor(c.dark);
    EXPECT_EQ(colors.idText, c.idText);
    const QPalette p = ThemePalette(c.dark);
    // Both the Active and Inactive groups are checked, so the colours hold whether or not the
    // window has focus.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
      EXPECT_EQ(p.color(group, QPalette::Window), c.background) << c.dark;
      EXPECT_EQ(p.color(group, QPalette::Base), c.edit) << c.dark;
      EXPECT_EQ(p.color(group, QPalette::WindowText), c.text) << c.dark;
      EXPECT_EQ(p.color(group, QPalette::Text), c.text) << c.dark;
      EXPECT_EQ(p.color(group, QPalette::ButtonText), c.text) << c.dark;
    }
  }
}

TEST(Theme, LengthsAndFontsScaleWithTheDpiFactorAndTruncate) {
  struct Case {
    int px;
    double s;
    int want;
  };
  // Scaled truncates rather than rounds: 15 × 1.5 = 22.5 gives 22, 26 × 1.25 = 32.5 gives 32, and
  // 382 × 1.25 = 477.5 gives 477.
  const Case cases[] = {{480, 1.0, 480}, {15, 1.5, 22}, {26, 1.25, 32}, {382, 1.25, 477}, {14, 2.0, 28}};
  for (const Case& c : cases) EXPECT_EQ(Scaled(c.px, c.s), c.want) << c.px << " x " << c.s;

  const ThemeFonts fonts = MakeThemeFonts(1.5);
  EXPECT_EQ(fonts.ui.pixelSize(), 21);
  EXPECT_EQ(fonts.button.pixelSize(), 22);
  EXPECT_EQ(fonts.id.pixelSize(), 39);
  // Weights grow from plain UI text through buttons to the bold ID font.
  EXPECT_EQ(fonts.ui.weight(), QFont::Normal);
  EXPECT_EQ(fonts.button.weight(), QFont::DemiBold);
  EXPECT_EQ(fonts.id.weight(), QFont::Bold);
}

TEST(Theme, ApplyThemeSwitchesTheApplicationPalette) {
  // The theme choice is global to the process, so the value found here is put back at the end;
  // otherwise later tests would run under whichever theme this loop applied last.
  const bool before = DarkTheme();
  for (bool dark : {false, true}) {
    SetDarkTheme(dark);
    ApplyTheme(nullptr);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), ThemeColorsFor(dark).background);
    // The style name is lowercased first, so the check does not depend on the capitalisation the
    // style reports.
    EXPECT_EQ(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
  }
  SetDarkTheme(before);
  ApplyTheme(nullptr);
}

TEST(About, TextNamesVersionAndWebSite) {
  // Splitting on newlines turns each blank separator line into an empty QString, which the
  // expected list matches with QString().
  const QStringList lines = AboutText().split(QLatin1Char('\n'));
  const QStringList want = {
      QStringLiteral("Morvanta Remote 0.7.4"),
      QStringLiteral("Morvanta Remote - part of Morvanta Tools"),
      QString(),
      QStringLiteral("End-to-end encrypted (DTLS); the password never leaves your PC."),
      QString(),
      QString::fromUtf8(kWebSiteBaseUrl),
      QString(),
      QStringLiteral("Open the website?"),
  };
  // Comparing whole lists also checks the count and order of lines, including the blank ones.
  EXPECT_EQ(lines, want);
}

}  // namespace
}  // namespace morvanta
