/*
 * Helpers on half-open PixelRects: Intersect clips two rectangles to their overlap, and Contains
 * tests whether one lies within another.
 */
#include <algorithm>

#include "platform/screen_capture.h"

namespace morvanta {

PixelRect Intersect(const PixelRect& a, const PixelRect& b) {
  PixelRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
              std::min(a.bottom, b.bottom)};
  // Disjoint or merely touching rectangles (a.right 10, b.left 10) give an all-zero rectangle
  // rather than inverted edges.
  if (r.Empty()) return {};
  return r;
}

bool Contains(const PixelRect& outer, const PixelRect& inner) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

}  // namespace morvanta
