/*
 * Computes where the picture sits in the client area and how the actual-size scroll bars are set,
 * as pure arithmetic over the client size, the strip height above the picture and the picture
 * size. FitLayout scales by the smaller of the two ratios, and ActualSizeLayout centres the
 * picture or offsets it by the scroll positions. LayOutScrollBars decides which bars show and
 * clamps positions with ScrollLimit, the same limit ScrollAfter applies, so positions from either
 * stay within one range.
 */
#include "viewer/view_geometry.h"

#include <algorithm>
#include <cmath>

namespace morvanta {

PictureLayout FitLayout(int clientWidth, int clientHeight, int stripHeight, int width, int height) {
  PictureLayout layout;
  if (width <= 0 || height <= 0) return layout;
  const int area = clientHeight - stripHeight;
  // The smaller ratio keeps the whole picture inside; e.g. client 1280×760, strip 40, picture
  // 1920×1200: area 720, ratios 0.6 and 0.667, scale 0.6, drawn 1152×720 at left 64, top 40.
  const double scale = std::min(static_cast<double>(area) / height, static_cast<double>(clientWidth) / width);
  // Truncation with a floor of 1 keeps a tiny or negative area (client shorter than the strip)
  // from giving an empty rect.
  const int drawnWidth = std::max(1, static_cast<int>(std::trunc(width * scale)));
  const int drawnHeight = std::max(1, static_cast<int>(std::trunc(height * scale)));
  layout.rect = {(clientWidth - drawnWidth) / 2, stripHeight + (area - drawnHeight) / 2, drawnWidth, drawnHeight};
  // The filter stays None only at exact size; shrinking picks Box, enlarging Bilinear.
  if (drawnWidth != width || drawnHeight != height)
    layout.filter = scale < 1 ? ScaleFilter::Box : ScaleFilter::Bilinear;
  return layout;
}

PictureLayout ActualSizeLayout(int clientWidth, int clientHeight, int stripHeight, int width, int height, int hScroll,
                               int vScroll) {
  PictureLayout layout;
  if (width <= 0 || height <= 0) return layout;
  const int area = clientHeight - stripHeight;
  // Centred on an axis the client covers; otherwise shifted left by the scroll position. The same
  // rule applies vertically below the strip.
  const int x = clientWidth >= width ? (clientWidth - width) / 2 : -hScroll;
  const int y = stripHeight + (area >= height ? (area - height) / 2 : -vScroll);
  layout.rect = {x, y, width, height};
  return layout;
}

// E.g. a 1920-wide picture (maximum 1919) with a 1280 page gives limit 640, so the last page shows
// pixels 640 to 1919.
int ScrollLimit(int maximum, int page) { return std::max(0, maximum - page + 1); }

int ScrollAfter(ScrollAction action, int position, int maximum, int page, int track) {
  int next = position;
  switch (action) {
    case ScrollAction::LineBack: next = position - kScrollLine; break;
    case ScrollAction::LineForward: next = position + kScrollLine; break;
    case ScrollAction::PageBack: next = position - page; break;
    case ScrollAction::PageForward: next = position + page; break;
    case ScrollAction::Track: next = track; break;
    case ScrollAction::ToStart: next = 0; break;
    case ScrollAction::ToEnd: next = maximum; break;
    case ScrollAction::Other: break;
  }
  // Every action, ToEnd's maximum included, is clamped to ScrollLimit, so ToEnd lands on the last
  // full page rather than on maximum.
  return std::clamp(next, 0, ScrollLimit(maximum, page));
}

ScrollLayout LayOutScrollBars(bool actualSize, int clientWidth, int clientHeight, int stripHeight, int width,
                              int height, int hScroll, int vScroll, int barThickness) {
  ScrollLayout out;
  out.viewWidth = clientWidth;
  out.viewHeight = clientHeight;
  // Fit mode or no picture: full client size, both bars hidden at position 0 from the defaults.
  if (!actualSize || width <= 0 || height <= 0) return out;
  bool hVisible = clientWidth < width;
  // The vertical test subtracts the strip and, if shown, the horizontal bar's thickness.
  bool vVisible = std::max(1, clientHeight - (hVisible ? barThickness : 0) - stripHeight) < height;
  // A vertical bar narrows the view, which may call for the horizontal one.
  if (vVisible && !hVisible) {
    hVisible = clientWidth - barThickness < width;
    // The vertical test is redone because a newly shown horizontal bar shortens the view.
    vVisible = std::max(1, clientHeight - (hVisible ? barThickness : 0) - stripHeight) < height;
  }
  out.viewWidth = std::max(1, clientWidth - (vVisible ? barThickness : 0));
  out.viewHeight = std::max(1, clientHeight - (hVisible ? barThickness : 0));
  out.horizontal.maximum = width - 1;
  out.horizontal.page = out.viewWidth;
  out.horizontal.position = std::clamp(hScroll, 0, ScrollLimit(width - 1, out.viewWidth));
  out.horizontal.visible = hVisible;
  out.vertical.maximum = height - 1;
  // viewHeight still includes the strip, so the vertical page subtracts it to count only picture
  // rows.
  out.vertical.page = std::max(1, out.viewHeight - stripHeight);
  out.vertical.position = std::clamp(vScroll, 0, ScrollLimit(height - 1, out.vertical.page));
  out.vertical.visible = vVisible;
  return out;
}

}  // namespace morvanta
