#pragma once
// Where the picture goes in the client area: fitted (scaled, centred) or at
// actual size (centred when smaller, scrolled when larger), and the scroll
// arithmetic of actual size. Pure functions; the window applies them.
#include <cstdint>

namespace morvanta {

struct ViewRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ViewRect&) const = default;
};

enum class ScaleFilter { None, Box, Bilinear };

struct PictureLayout {
  ViewRect rect;  // where the picture is drawn (pictureRect)
  ScaleFilter filter = ScaleFilter::None;
};

// Client area W × H with a strip of S pixels on top; picture w × h.
PictureLayout FitLayout(int clientWidth, int clientHeight, int stripHeight, int width, int height);
PictureLayout ActualSizeLayout(int clientWidth, int clientHeight, int stripHeight, int width, int height, int hScroll,
                               int vScroll);

inline constexpr int kScrollLine = 64;

enum class ScrollAction { LineBack, LineForward, PageBack, PageForward, Track, ToStart, ToEnd, Other };

// One scroll bar: range 0 … `maximum` (picture length − 1), `page` visible pixels.
struct ScrollBarLayout {
  int maximum = 0;
  int page = 1;
  int position = 0;
  bool visible = false;
};

// Largest position: max(0, maximum − page + 1).
int ScrollLimit(int maximum, int page);
// The position after `action`; `track` is the tracked position. Clamped.
int ScrollAfter(ScrollAction action, int position, int maximum, int page, int track = 0);

struct ScrollLayout {
  ScrollBarLayout horizontal;
  ScrollBarLayout vertical;
  int viewWidth = 0;   // client width left for the picture (minus a vertical bar)
  int viewHeight = 0;  // client height left (minus a horizontal bar), strip included
};

// Lays out both bars for actual size (fit mode and no picture: both hidden,
// positions 0). A bar that appears takes `barThickness` from the other
// direction, so each page is what is really visible.
ScrollLayout LayOutScrollBars(bool actualSize, int clientWidth, int clientHeight, int stripHeight, int width,
                              int height, int hScroll, int vScroll, int barThickness);

}  // namespace morvanta
