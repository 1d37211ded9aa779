/*
 * Draws the application icon with QPainter at any requested size, and bundles several sizes into
 * one QIcon.
 */
#include "app/ui/app_icon.h"

#include <QPainter>
#include <QPainterPath>

namespace morvanta {

QPixmap AppIconPixmap(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // All shapes are laid out on a 48-unit grid and scaled by s. For example, size 16 gives s ≈
  // 0.333, so the 42-unit-wide screen becomes 14 px.
  const qreal s = size / 48.0;
  // A blue rounded screen with a lighter stand and a white arrow: a remote PC.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(60, 130, 230));
  p.drawRoundedRect(QRectF(3 * s, 6 * s, 42 * s, 30 * s), 5 * s, 5 * s);
  p.setBrush(QColor(110, 170, 255));
  p.drawRect(QRectF(20 * s, 36 * s, 8 * s, 4 * s));
  p.drawRoundedRect(QRectF(13 * s, 40 * s, 22 * s, 4 * s), 2 * s, 2 * s);
  QPainterPath arrow;
  arrow.moveTo(17 * s, 12 * s);
  arrow.lineTo(17 * s, 30 * s);
  arrow.lineTo(21.5 * s, 25.5 * s);
  arrow.lineTo(25 * s, 32 * s);
  arrow.lineTo(28 * s, 30.5 * s);
  arrow.lineTo(24.5 * s, 24 * s);
  arrow.lineTo(31 * s, 24 * s);
  arrow.closeSubpath();
  p.setBrush(Qt::white);
  p.drawPath(arrow);
  return pixmap;
}

QIcon AppIcon() {
  QIcon icon;
  // Seven pixmaps, from 16 to 256 pixels, so the platform can choose the size closest to what it
  // needs.
  for (int size : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(AppIconPixmap(size));
  return icon;
}

}  // namespace morvanta
