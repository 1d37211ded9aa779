/*
 * Exercises the viewer's layout arithmetic with plain numbers and no window: fitting a picture
 * below the control strip, placing it at actual size with scroll offsets, scroll bar actions and
 * visibility, and the strip's buttons, texts, colours and DPI scaling. The strip's height is taken
 * off the client area before fitting and becomes the picture's top edge. Each case is an input
 * paired with the exact rectangle or value expected.
 */
#include <gtest/gtest.h>

#include <string>

#include "viewer/strip_layout.h"
#include "viewer/view_geometry.h"

namespace morvanta {
namespace {

TEST(FitLayoutTest, ScalesKeepingAspectAndCentres) {
  struct Case {
    const char* name;
    int clientW, clientH, strip, w, h;
    ViewRect rect;
    ScaleFilter filter;
  };
  // The scale is the smaller of width and height ratios. For the tall case the area is 1000 × 500
  // and min(1000/500, 500/1000) = 0.5 gives 250 × 500, with left (1000 − 250) / 2 = 375. Shrinking
  // selects Box, enlarging Bilinear, and an exact fit None.
  const Case cases[] = {
      {"1920x1080 into 960x574 with a 34 px strip", 960, 574, 34, 1920, 1080, {0, 34, 960, 540}, ScaleFilter::Box},
      {"smaller picture is enlarged and centred", 1000, 634, 34, 400, 300, {100, 34, 800, 600}, ScaleFilter::Bilinear},
      {"exact fit is not scaled", 800, 634, 34, 800, 600, {0, 34, 800, 600}, ScaleFilter::None},
      {"tall picture is pillar-boxed", 1000, 534, 34, 500, 1000, {375, 34, 250, 500}, ScaleFilter::Box},
      {"tiny area still draws one pixel", 10, 34, 34, 1920, 1080, {4, 34, 1, 1}, ScaleFilter::Box},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the tiny case the area has zero height, yet the rectangle keeps a 1 × 1 minimum at left
    // (10 − 1) / 2 = 4.
    PictureLayout layout = FitLayout(c.clientW, c.clientH, c.strip, c.w, c.h);
    EXPECT_EQ(c.rect, layout.rect) << layout.rect.left << "," << layout.rect.top << " " << layout.rect.width << "x"
                                   << layout.rect.height;
    EXPECT_EQ(c.filter, layout.filter);
  }
  // A zero-sized picture gives an empty rectangle.
  EXPECT_EQ(ViewRect{}, FitLayout(960, 574, 34, 0, 0).rect) << "no picture, no rectangle";
}

TEST(ActualSizeLayoutTest, CentresWhenSmallerAndScrollsWhenLarger) {
  // A picture smaller than the 1000 × 600 area is centred and ignores the scroll values 77 and 88.
  // A larger one sits at minus the scroll offsets, measured from the strip's bottom.
  EXPECT_EQ((ViewRect{100, 34 + 50, 800, 500}), ActualSizeLayout(1000, 634, 34, 800, 500, 77, 88).rect);
  EXPECT_EQ((ViewRect{-64, 34 - 128, 1920, 1080}), ActualSizeLayout(1000, 634, 34, 1920, 1080, 64, 128).rect);
}

TEST(ScrollTest, ActionsMoveByLinesAndPagesAndClamp) {
  // A 1920 px picture in a 1000 px view: range 0…1919, page 1000, limit 920.
  struct Case {
    const char* name;
    ScrollAction action;
    int from;
    int track;
    int to;
  };
  // A line is 64 px and a page is the page size. Every result is clamped to 0…920, where 920 =
  // 1919 − 1000 + 1.
  const Case cases[] = {
      {"line right", ScrollAction::LineForward, 0, 0, 64},
      {"line left from 10 clamps at 0", ScrollAction::LineBack, 10, 0, 0},
      {"line right near the end clamps", ScrollAction::LineForward, 900, 0, 920},
      {"page right", ScrollAction::PageForward, 0, 0, 920},
      {"page left", ScrollAction::PageBack, 920, 0, 0},
      {"track", ScrollAction::Track, 0, 333, 333},
      {"track beyond the limit", ScrollAction::Track, 0, 5000, 920},
      {"to start", ScrollAction::ToStart, 500, 0, 0},
      {"to end", ScrollAction::ToEnd, 0, 0, 920},
      {"other leaves it", ScrollAction::Other, 123, 0, 123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.to, ScrollAfter(c.action, c.from, 1919, 1000, c.track));
  }
  // With maximum 499 and page 1000 the limit 499 − 1000 + 1 is negative, so the position clamps to
  // 0.
  EXPECT_EQ(0, ScrollAfter(ScrollAction::LineForward, 0, 499, 1000)) << "picture smaller than the view";
}

TEST(ScrollTest, BarsFollowModeAndSizes) {
  const int bar = 16;
  // Fit mode: hidden, positions back to 0.
  ScrollLayout fit = LayOutScrollBars(false, 1000, 600, 34, 1920, 1080, 300, 200, bar);
  EXPECT_FALSE(fit.horizontal.visible);
  EXPECT_FALSE(fit.vertical.visible);
  EXPECT_EQ(0, fit.horizontal.position);
  EXPECT_EQ(0, fit.vertical.position);

  // Narrower only: a horizontal bar, no vertical one.
  ScrollLayout narrow = LayOutScrollBars(true, 1000, 800, 34, 1920, 500, 5000, 0, bar);
  EXPECT_TRUE(narrow.horizontal.visible);
  EXPECT_FALSE(narrow.vertical.visible);
  EXPECT_EQ(1919, narrow.horizontal.maximum);
  EXPECT_EQ(1000, narrow.horizontal.page);
  // The stored 5000 is clamped to the limit 1919 − 1000 + 1 = 920.
  EXPECT_EQ(920, narrow.horizontal.position) << "stored position clamped";

  // Both: each page excludes the other bar and the strip.
  ScrollLayout both = LayOutScrollBars(true, 1000, 600, 34, 1920, 1080, 0, 9999, bar);
  EXPECT_TRUE(both.horizontal.visible);
  EXPECT_TRUE(both.vertical.visible);
  EXPECT_EQ(1000 - bar, both.horizontal.page);
  EXPECT_EQ(600 - bar - 34, both.vertical.page);
  // The vertical page is 550, so the stored 9999 is clamped to 1080 − 550 = 530.
  EXPECT_EQ(1080 - (600 - bar - 34), both.vertical.position);

  // Only taller, but the vertical bar then makes the picture too wide.
  ScrollLayout taller = LayOutScrollBars(true, 1000, 600, 34, 990, 1080, 0, 0, bar);
  EXPECT_TRUE(taller.vertical.visible);
  EXPECT_TRUE(taller.horizontal.visible);

  // Fits entirely: no bars.
  ScrollLayout fits = LayOutScrollBars(true, 1000, 600, 34, 800, 500, 0, 0, bar);
  EXPECT_FALSE(fits.horizontal.visible);
  EXPECT_FALSE(fits.vertical.visible);
}

// A fixed 10 px per character lets the expected button widths be worked out by hand.
int TenPerChar(const std::string& text) { return static_cast<int>(text.size()) * 10; }

TEST(StripTest, ButtonsLayOutLeftToRightAndHitTestInOrder) {
  StripState state;
  auto buttons = LayOutStrip(1280, 34, state, TenPerChar);
  // The default state gives five text buttons and the menu button.
  ASSERT_EQ(6u, buttons.size());
  const char* texts[] = {"Files", "Monitor", "Clipboard: off", "Control", "Fit to window"};
  int left = 8;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(texts[i], buttons[i].text);
    // A button is its text width plus 24 px, with 8 px gaps and a 6 px inset at top and bottom.
    // "Files" is 74 px wide at left 8, so "Monitor" starts at 90; each button is 22 px tall, rows
    // 6 to 27.
    const int width = TenPerChar(texts[i]) + 24;
    EXPECT_EQ((ViewRect{left, 6, width, 34 - 6 - 6}), buttons[i].rect);
    left += width + 8;
  }
  EXPECT_EQ(StripButton::Menu, buttons[5].button);
  // The menu button's right edge is 1280 − 8 = 1272.
  EXPECT_EQ(1280 - 8, buttons[5].rect.left + buttons[5].rect.width) << "menu button at the right end";

  struct Hit {
    int x, y;
    std::optional<StripButton> button;
  };
  const int monitorLeft = buttons[1].rect.left;
  // Row 27 is the last row inside a button (6 + 22 − 1), so row 28 misses it.
  const Hit hits[] = {
      {8, 6, StripButton::Files},
      {7, 10, std::nullopt},                             // left margin
      {monitorLeft - 1, 10, std::nullopt},               // gap between buttons
      {monitorLeft, 10, StripButton::Monitor},
      {buttons[3].rect.left + 5, 27, StripButton::Control},
      {buttons[3].rect.left + 5, 28, std::nullopt},      // below the button
      {buttons[3].rect.left + 5, 5, std::nullopt},       // above it
      {buttons[4].rect.left + 1, 20, StripButton::ViewMode},
      {1270, 20, StripButton::Menu},
      {8, 40, std::nullopt},                             // below the strip
  };
  for (const Hit& h : hits) {
    SCOPED_TRACE(std::to_string(h.x) + "," + std::to_string(h.y));
    EXPECT_EQ(h.button, HitStrip(buttons, 34, h.x, h.y));
  }
}

TEST(StripTest, TextsHighlightsColoursAndScaling) {
  // The state is given in aggregate order; the expected texts below show what these values select.
  StripState state{true, true, true, 2, 1};
  EXPECT_EQ("Monitor 2/2 \xE2\x96\xBE", StripText(StripButton::Monitor, state));
  EXPECT_EQ("Clipboard: on", StripText(StripButton::Clipboard, state));
  EXPECT_EQ("View only", StripText(StripButton::Control, state));
  EXPECT_EQ("Actual size 1:1", StripText(StripButton::ViewMode, state));
  EXPECT_TRUE(StripHighlighted(StripButton::Clipboard, state));
  EXPECT_FALSE(StripHighlighted(StripButton::Control, state)) << "\"View only\" is not highlighted";
  state.viewOnly = false;
  EXPECT_TRUE(StripHighlighted(StripButton::Control, state)) << "\"Control\" is";
  for (auto b : {StripButton::Files, StripButton::Monitor, StripButton::ViewMode, StripButton::Menu})
    EXPECT_FALSE(StripHighlighted(b, state));

  EXPECT_EQ((StripRgb{32, 32, 36}), StripColorsFor(true).background);
  EXPECT_EQ((StripRgb{236, 237, 240}), StripColorsFor(false).background);
  EXPECT_EQ((StripRgb{56, 56, 64}), StripColorsFor(true).button);
  EXPECT_EQ((StripRgb{214, 214, 222}), StripColorsFor(false).button);
  EXPECT_EQ((StripRgb{20, 20, 20}), StripColorsFor(false).buttonText);
  EXPECT_EQ((StripRgb{45, 101, 190}), StripColorsFor(false).highlight);

  // The height is 34 px at 96 DPI, scaled by dpi / 96: 144 DPI gives 51.
  EXPECT_EQ(34, StripHeightFor(96));
  EXPECT_EQ(51, StripHeightFor(144));
  EXPECT_EQ(43, StripHeightFor(120));  // 42.5 rounds up
  // The font keeps the same ratio to the strip: 34 → 14 and 51 → 21.
  EXPECT_EQ(14, StripFontPixels(34));
  EXPECT_EQ(21, StripFontPixels(51));
}

}  // namespace
}  // namespace morvanta
