/*
 * Builds the viewer window's title text and the placeholder window around it. KVXViewer pulls a
 * ViewerTitleInfo from its callback on a one-second timer and formats it with ViewerTitle;
 * repaints requested from any thread are queued onto the window's own thread, and a close request
 * runs onClose_ instead of closing the window.
 */
#include "viewer/viewer_window.h"

#include <QCloseEvent>
#include <QMetaObject>
#include <QPainter>
#include <QTimer>

#include <cstdio>

#include "app/ui/theme.h"
#include "app/ui/window_class.h"

namespace morvanta {

std::string ViewerTitle(const ViewerTitleInfo& info) {
  // snprintf into 256 bytes cuts the fixed part at 255 characters; the flags then fill only
  // whatever room is left.
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "Morvanta Remote - %s - %dx%d | %lld fps | %lld ms | %.2f Mbps | %s",
                info.targetId.c_str(), info.width, info.height, info.fps, info.latencyMs, info.mbps,
                info.pathStatus.c_str());
  std::string title = buffer;
  // E.g. a 250-character title keeps 5 characters of " | VIEW ONLY", giving " | VI"; once full,
  // later flags add nothing.
  auto append = [&title](const std::string& part) {
    // Each part only as far as the title stays within 255 characters.
    title += part.substr(0, title.size() < 255 ? 255 - title.size() : 0);
  };
  if (info.viewOnly) append(" | VIEW ONLY");
  if (!info.safetyCode.empty()) append(" | code " + info.safetyCode);
  if (!info.verified) append(" | verifying...");
  if (!info.hostProblem.empty()) append(" | HOST: " + info.hostProblem);
  return title;
}

KVXViewer::KVXViewer(std::function<ViewerTitleInfo()> titleInfo, std::function<void()> onClose)
    : titleInfo_(std::move(titleInfo)), onClose_(std::move(onClose)) {
  SetWindowClass(this, kViewerWindowClass);
  setWindowTitle("Morvanta Remote");
  resize(1280, 760);
  setAutoFillBackground(false);
  titleTimer_ = new QTimer(this);
  connect(titleTimer_, &QTimer::timeout, this, &KVXViewer::RefreshTitle);
  // The timer is parented to the window and fires every 1000 ms.
  titleTimer_->start(1000);
}

void KVXViewer::RefreshTitle() {
  // Without a callback the title stays as set in the constructor.
  if (titleInfo_) setWindowTitle(QString::fromUtf8(ViewerTitle(titleInfo_())));
}

void KVXViewer::PostRepaint() {
  // Queued onto the window's thread, so callers on other threads never touch the widget directly.
  QMetaObject::invokeMethod(this, [this] { update(); }, Qt::QueuedConnection);
}

void KVXViewer::PostMonitorsChanged() {
  // The strip's monitor control is painted with the window.
  PostRepaint();
}

void KVXViewer::closeEvent(QCloseEvent* event) {
  // The session end quits the loop; the shutdown hides the window.
  event->ignore();
  if (onClose_) onClose_();
}

void KVXViewer::paintEvent(QPaintEvent*) {
  QPainter p(this);
  ThemeColors colors = ThemeColorsFor(DarkTheme());
  p.fillRect(rect(), colors.background);
  p.setPen(colors.text);
  p.setFont(Fonts().button);
  // Only the background and a centred waiting message are painted here.
  p.drawText(rect(), Qt::AlignCenter, "Waiting for host...");
}

}  // namespace morvanta
