#pragma once
// The program's look: the dark/light flag, the three shared fonts, the theme
// colours and the function that applies them to a window. Every window of the
// program (main window, prompts, notices, viewer, files window) uses these.
#include <QColor>
#include <QFont>
#include <QPalette>

class QScreen;
class QWidget;

namespace morvanta {

// Colours of one theme.
struct ThemeColors {
  QColor background;  // window and control background
  QColor edit;        // edit field background
  QColor text;        // normal text
  QColor idText;      // the ID display
  QColor button;      // push-button face
};

ThemeColors ThemeColorsFor(bool dark);

// Fusion palette built from ThemeColorsFor(dark).
QPalette ThemePalette(bool dark);

// The process-wide theme flag. Starts dark; --dark/--light and the "theme"
// configuration key set it before the first window exists.
bool DarkTheme();
void SetDarkTheme(bool dark);

// DPI factor: the screen's logical DPI divided by 96 (1.0 without a screen).
double DpiScale(const QScreen* screen);
// A length in 96-DPI pixels multiplied by s, truncated.
int Scaled(int px, double s);

struct ThemeFonts {
  QFont ui;      // labels, small buttons, check boxes, status line (400, 14 px)
  QFont button;  // title, section headers, edit fields, Connect (600, 15 px)
  QFont id;      // the ID display only (700, 26 px)
};

// Builds the three fonts for DPI factor s.
ThemeFonts MakeThemeFonts(double s);
// The shared fonts, created once on first use from the primary screen's DPI.
// UI thread only.
const ThemeFonts& Fonts();

// Makes the Fusion style and the palette of the current theme the
// application's, and repaints `window` (may be null) with it.
void ApplyTheme(QWidget* window);

}  // namespace morvanta
