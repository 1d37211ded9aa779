#include "viewer/strip_layout.h"

#include <algorithm>
#include <cmath>

namespace morvanta {

StripColors StripColorsFor(bool dark) {
  StripColors c;
  c.background = dark ? StripRgb{32, 32, 36} : StripRgb{236, 237, 240};
  c.button = dark ? StripRgb{56, 56, 64} : StripRgb{214, 214, 222};
  c.buttonText = dark ? StripRgb{232, 232, 236} : StripRgb{20, 20, 20};
  c.highlight = {45, 101, 190};
  c.highlightText = {255, 255, 255};
  return c;
}

int StripHeightFor(double logicalDpi) {
  if (logicalDpi <= 0) return 34;
  return static_cast<int>(std::lround(34.0 * logicalDpi / 96.0));
}

int StripFontPixels(int stripHeight) { return static_cast<int>(std::trunc(stripHeight * 0.42)); }

std::string StripText(StripButton button, const StripState& state) {
  switch (button) {
    // No symbol before "Files": the fonts the program is drawn with have no
    // folder glyph (it showed as an empty box), and no other button has one.
    case StripButton::Files: return "Files";
    case StripButton::Monitor:
      if (state.monitorCount <= 0) return "Monitor";
      return "Monitor " + std::to_string(state.monitorCurrent + 1) + "/" + std::to_string(state.monitorCount) +
             " \xE2\x96\xBE";  // small down triangle
    case StripButton::Clipboard: return state.clipSyncLocal ? "Clipboard: on" : "Clipboard: off";
    case StripButton::Control: return state.viewOnly ? "View only" : "Control";
    case StripButton::ViewMode: return state.actualSize ? "Actual size 1:1" : "Fit to window";
    // The trigram U+2630, the usual menu symbol; DejaVu Sans (a dependency of
    // the package) has it, and the glyph test keeps it so.
    case StripButton::Menu: return "\xE2\x98\xB0";
  }
  return {};
}

bool StripHighlighted(StripButton button, const StripState& state) {
  if (button == StripButton::Clipboard) return state.clipSyncLocal;
  if (button == StripButton::Control) return !state.viewOnly;
  return false;
}

std::vector<StripButtonLayout> LayOutStrip(int clientWidth, int stripHeight, const StripState& state,
                                           const std::function<int(const std::string&)>& textWidth) {
  const int top = stripHeight / 5;
  const int height = stripHeight - stripHeight / 5 - top;
  std::vector<StripButtonLayout> buttons;
  int left = 8;
  for (StripButton b : {StripButton::Files, StripButton::Monitor, StripButton::Clipboard, StripButton::Control,
                        StripButton::ViewMode}) {
    StripButtonLayout layout{b, {}, StripText(b, state), StripHighlighted(b, state)};
    const int width = textWidth(layout.text) + 24;
    layout.rect = {left, top, width, height};
    left += width + 8;
    buttons.push_back(std::move(layout));
  }
  StripButtonLayout menu{StripButton::Menu, {}, StripText(StripButton::Menu, state), false};
  const int menuWidth = textWidth(menu.text) + 24;
  // At the right end, but never over the other buttons.
  menu.rect = {std::max(left, clientWidth - 8 - menuWidth), top, menuWidth, height};
  buttons.push_back(std::move(menu));
  return buttons;
}

std::optional<StripButton> HitStrip(const std::vector<StripButtonLayout>& buttons, int stripHeight, int x, int y) {
  if (y < 0 || y >= stripHeight) return std::nullopt;
  for (const auto& b : buttons) {
    if (x >= b.rect.left && x < b.rect.left + b.rect.width && y >= b.rect.top && y < b.rect.top + b.rect.height)
      return b.button;
  }
  return std::nullopt;
}

}  // namespace morvanta
