/*
 * Builds the program's look: two fixed colour sets, a Fusion palette made from them, DPI-scaled
 * fonts and a process-wide dark/light flag. ApplyTheme installs the Fusion style and the palette
 * of the current flag for the whole application, so the flag must be set before windows call it.
 * Fonts is built once from the primary screen and shared by every caller.
 */
#include "app/ui/theme.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>
#include <atomic>
#include <cmath>

namespace morvanta {
namespace {

// Atomic so that it can be read from any thread; true selects the dark colours.
std::atomic<bool> g_darkTheme{true};

QFont MakeFont(int weight, int px) {
  QFont font;
  // Segoe UI where it exists; a plain sans-serif face everywhere else.
  font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans"),
                    QStringLiteral("DejaVu Sans")});
  font.setStyleHint(QFont::SansSerif);
  font.setWeight(static_cast<QFont::Weight>(weight));
  // A factor small enough to truncate the size to 0 px, such as Scaled(14, 0.05), still yields a 1
  // px font.
  font.setPixelSize(px > 0 ? px : 1);
  return font;
}

}  // namespace

ThemeColors ThemeColorsFor(bool dark) {
  if (dark) {
    return {QColor(32, 32, 36), QColor(48, 48, 54), QColor(232, 232, 236),
            QColor(110, 170, 255), QColor(58, 58, 64)};
  }
  // The light background is the classic button-face grey.
  return {QColor(240, 240, 240), QColor(255, 255, 255), QColor(20, 20, 20),
          QColor(20, 90, 170), QColor(225, 225, 225)};
}

QPalette ThemePalette(bool dark) {
  const ThemeColors c = ThemeColorsFor(dark);
  const QColor accent(60, 130, 230);
  const QColor disabledText = dark ? QColor(120, 120, 126) : QColor(150, 150, 150);
  QPalette p;
  // All three groups get the same roles; only Disabled swaps in the dimmer text colour and a
  // highlight in the button colour.
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    const bool disabled = group == QPalette::Disabled;
    const QColor text = disabled ? disabledText : c.text;
    p.setColor(group, QPalette::Window, c.background);
    p.setColor(group, QPalette::WindowText, text);
    p.setColor(group, QPalette::Base, c.edit);
    p.setColor(group, QPalette::AlternateBase, c.background);
    p.setColor(group, QPalette::Text, text);
    p.setColor(group, QPalette::PlaceholderText, disabledText);
    p.setColor(group, QPalette::Button, c.button);
    p.setColor(group, QPalette::ButtonText, text);
    p.setColor(group, QPalette::BrightText, dark ? QColor(255, 255, 255) : QColor(0, 0, 0));
    p.setColor(group, QPalette::ToolTipBase, c.edit);
    p.setColor(group, QPalette::ToolTipText, c.text);
    p.setColor(group, QPalette::Highlight, disabled ? c.button : accent);
    p.setColor(group, QPalette::HighlightedText, QColor(255, 255, 255));
    p.setColor(group, QPalette::Link, c.idText);
    // The shading roles derive from the button face: lighter(130) raises its brightness by 30%,
    // darker(160) divides it by 1.6, so both themes get matching edges.
    p.setColor(group, QPalette::Light, c.button.lighter(130));
    p.setColor(group, QPalette::Midlight, c.button.lighter(115));
    p.setColor(group, QPalette::Mid, c.button.darker(130));
    p.setColor(group, QPalette::Dark, c.button.darker(160));
    p.setColor(group, QPalette::Shadow, dark ? QColor(0, 0, 0) : QColor(110, 110, 110));
  }
  return p;
}

bool DarkTheme() { return g_darkTheme.load(); }

void SetDarkTheme(bool dark) { g_darkTheme.store(dark); }

double DpiScale(const QScreen* screen) {
  if (screen == nullptr) return 1.0;
  const double dpi = screen->logicalDotsPerInchY();
  // Logical DPI over 96: 144 DPI gives 1.5 and 120 DPI gives 1.25; a zero or negative DPI falls
  // back to 1.0.
  return dpi > 0 ? dpi / 96.0 : 1.0;
}

// Truncates toward zero: Scaled(14, 1.25) is 17.5 and gives 17; Scaled(420, 1.5) gives 630.
int Scaled(int px, double s) { return static_cast<int>(std::trunc(px * s)); }

ThemeFonts MakeThemeFonts(double s) {
  return {MakeFont(400, Scaled(14, s)), MakeFont(600, Scaled(15, s)), MakeFont(700, Scaled(26, s))};
}

const ThemeFonts& Fonts() {
  // Built once, on the first call; a later change of screen or DPI does not alter these fonts.
  static const ThemeFonts fonts = MakeThemeFonts(DpiScale(QGuiApplication::primaryScreen()));
  return fonts;
}

void ApplyTheme(QWidget* window) {
  // The style is replaced only when the current one is not Fusion, so the repeated calls made for
  // each window reuse the existing style.
  if (QApplication::style() == nullptr ||
      QApplication::style()->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive) != 0) {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  }
  // The palette is set for the whole application, so every window takes on the current theme, not
  // only `window`.
  QApplication::setPalette(ThemePalette(DarkTheme()));
  if (window != nullptr) window->update();
}

}  // namespace morvanta
