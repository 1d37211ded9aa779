#pragma once
// The strip of buttons at the top of the viewer window: texts, highlight
// rules, colours, layout and hit testing. Pure; the window measures texts
// with its font and draws what this computes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "viewer/view_geometry.h"

namespace morvanta {

// Left to right; Menu sits at the right end and opens the window menu.
enum class StripButton { Files, Monitor, Clipboard, Control, ViewMode, Menu };

struct StripState {
  bool viewOnly = false;
  bool clipSyncLocal = false;
  bool actualSize = false;
  int monitorCount = 0;    // entries of the host's monitor list
  int monitorCurrent = 0;  // the streamed one
};

struct StripRgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const StripRgb&) const = default;
};

struct StripColors {
  StripRgb background;
  StripRgb button;
  StripRgb buttonText;
  StripRgb highlight;
  StripRgb highlightText;
};
StripColors StripColorsFor(bool dark);

// 34 pixels at 96 DPI, scaled by the screen's DPI (rounded like MulDiv).
int StripHeightFor(double logicalDpi);
// The font's pixel height: trunc(0.42 × strip height); weight 600.
int StripFontPixels(int stripHeight);
inline constexpr int kStripFontWeight = 600;

std::string StripText(StripButton button, const StripState& state);
bool StripHighlighted(StripButton button, const StripState& state);

struct StripButtonLayout {
  StripButton button = StripButton::Files;
  ViewRect rect;
  std::string text;
  bool highlighted = false;
};

// The six buttons in hit-test order. `textWidth` measures a text in pixels.
std::vector<StripButtonLayout> LayOutStrip(int clientWidth, int stripHeight, const StripState& state,
                                           const std::function<int(const std::string&)>& textWidth);

// The first button (in order) containing (x, y); nothing when y is outside
// the strip or no button is hit.
std::optional<StripButton> HitStrip(const std::vector<StripButtonLayout>& buttons, int stripHeight, int x, int y);

}  // namespace morvanta
