#include "app/ui/banner.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include "app/ui/app_icon.h"
#include "app/ui/window_class.h"

namespace morvanta {

QString BannerText(const std::string& safetyCode) {
  QString text = QString::fromUtf8("\u25CF Morvanta Remote: your screen is being viewed  -  click here to disconnect");
  if (!safetyCode.empty()) text += "   |   code " + QString::fromUtf8(safetyCode.data(), safetyCode.size());
  return text;
}

QRect BannerGeometry(const QRect& primary) {
  return QRect(primary.x() + (primary.width() - kBannerWidth) / 2, primary.y(), kBannerWidth, kBannerHeight);
}

KVXBanner::KVXBanner(std::function<void()> clicked)
    // A tool window: no taskbar entry and no Alt+Tab place; it never accepts
    // the focus, so the user's typing stays where it was.
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus),
      clicked_(std::move(clicked)) {
  SetWindowClass(this, kBannerWindowClass);
  setWindowTitle(QStringLiteral("Morvanta Remote"));
  setWindowIcon(AppIcon());
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_X11DoNotAcceptFocus);
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
  setWindowOpacity(235.0 / 255.0);
  setFixedSize(kBannerWidth, kBannerHeight);
  // Without a window manager X has no "always on top": a window mapped later
  // covers the banner. Raising it again keeps it in the host user's view.
  keepOnTop_.setInterval(1000);
  connect(&keepOnTop_, &QTimer::timeout, this, [this] {
    if (isVisible()) raise();
  });
  keepOnTop_.start();
}

void KVXBanner::SetSafetyCode(const std::string& code) {
  if (code == safetyCode_) return;
  safetyCode_ = code;
  update();
}

void KVXBanner::ShowOn(QScreen* screen) {
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen != nullptr) setGeometry(BannerGeometry(screen->geometry()));
  show();
}

void KVXBanner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(200, 30, 30));
  p.setPen(Qt::white);
  p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, Text());
}

void KVXBanner::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // The owner destroys the banner as part of the session end it starts.
  if (clicked_) clicked_();
}

}  // namespace morvanta
