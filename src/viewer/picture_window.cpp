/*
 * The Qt window that paints the newest decoded picture below a strip of buttons, lays out scroll
 * bars for the actual-size view, and turns mouse, wheel and key events into InputCapture calls
 * while input is forwarded. Pictures arrive through PostRepaint from the decode thread; paintEvent
 * swaps the newest one out and scales it when the layout asks for that. On X11 it holds a keyboard
 * grab while active and forwarding, drops it around its own menus and dialogs, and renews it on a
 * timer and on exposure. The host object supplies monitors, problems, clipboard and file actions.
 */
#include "viewer/picture_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <libyuv/scale_argb.h>

#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "core/trace.h"
#include "platform/keyboard_grab.h"
#include "viewer/input_capture.h"
#include "viewer/monitor_menu.h"
#include "viewer/picture_decoder.h"

namespace morvanta {

namespace {

QColor ToQColor(StripRgb c) { return QColor(c.r, c.g, c.b); }

// Maps Qt's slider actions to the layout code's ScrollAction; any action not listed becomes Other.
ScrollAction ActionOf(int sliderAction) {
  switch (sliderAction) {
    case QAbstractSlider::SliderSingleStepSub: return ScrollAction::LineBack;
    case QAbstractSlider::SliderSingleStepAdd: return ScrollAction::LineForward;
    case QAbstractSlider::SliderPageStepSub: return ScrollAction::PageBack;
    case QAbstractSlider::SliderPageStepAdd: return ScrollAction::PageForward;
    case QAbstractSlider::SliderMove: return ScrollAction::Track;
    case QAbstractSlider::SliderToMinimum: return ScrollAction::ToStart;
    case QAbstractSlider::SliderToMaximum: return ScrollAction::ToEnd;
    default: return ScrollAction::Other;
  }
}

// The input capture measures positions against the picture's rectangle.
DesktopRect ClientRect(const ViewRect& r) { return {r.left, r.top, r.left + r.width, r.top + r.height}; }

// The protocol's button number; -1 for buttons it does not carry.
int32_t ButtonNumber(Qt::MouseButton button) {
  switch (button) {
    case Qt::LeftButton: return 0;
    case Qt::RightButton: return 1;
    case Qt::MiddleButton: return 2;
    default: return -1;
  }
}

// Qt's own X connection: a grab on any other connection would take the keys
// away from Qt's.
void* NativeDisplay() {
  // Null off X11 or without an application object, and that null is what the grabber calls then
  // receive.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->display() : nullptr;
}

// How long a refused grab waits before the next try (the window manager may
// hold the keyboard for a moment, while it switches windows), and how often a
// held grab is renewed: the server ends it without telling whenever the
// window stops being viewable, as when a window manager reparents it.
constexpr int kGrabRetryMs = 250;
constexpr int kGrabRenewMs = 1000;

}  // namespace

PictureWindow::PictureWindow(ViewerPicture& picture, PictureWindowHost& host, std::atomic<bool>& viewOnly,
                             bool darkTheme, InputCapture* input)
    : picture_(picture), host_(host), viewOnly_(viewOnly), darkTheme_(darkTheme), input_(input) {
  // The host prepares the widget before any attribute or size is set.
  host_.PrepareWindow(this);
  setWindowTitle("Morvanta Remote");
  resize(1280, 760);
  // Every pixel is painted by paintEvent; nothing is erased first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_NoSystemBackground);
  setAutoFillBackground(false);
  setFocusPolicy(Qt::StrongFocus);
  setAcceptDrops(true);
  // Moves without a button reach the host too.
  setMouseTracking(true);

  // The strip height follows the logical vertical DPI, and the font size follows the strip height,
  // at least one pixel.
  stripHeight_ = StripHeightFor(logicalDpiY());
  stripFont_ = font();
  stripFont_.setPixelSize(std::max(1, StripFontPixels(stripHeight_)));
  stripFont_.setWeight(QFont::DemiBold);

  hBar_ = new QScrollBar(Qt::Horizontal, this);
  vBar_ = new QScrollBar(Qt::Vertical, this);
  hBar_->hide();
  vBar_->hide();
  // Scroll bar actions go through OnScrollAction, so the window keeps its own hScroll_ and
  // vScroll_ positions.
  connect(hBar_, &QAbstractSlider::actionTriggered, this, [this](int a) { OnScrollAction(hBar_, a, hScroll_); });
  connect(vBar_, &QAbstractSlider::actionTriggered, this, [this](int a) { OnScrollAction(vBar_, a, vScroll_); });

  // When the environment variable names a file, paint latencies are collected and written there at
  // destruction.
  if (const char* file = std::getenv("MORVANTA_PAINT_LATENCY_FILE")) {
    paintLatencyFile_ = file;
    paintLatencies_.reserve(1 << 16);
  }

  auto* titleTimer = new QTimer(this);
  connect(titleTimer, &QTimer::timeout, this, &PictureWindow::RefreshTitle);
  // The title and its per-second counters refresh every 1000 ms.
  titleTimer->start(1000);

  grabTimer_ = new QTimer(this);
  connect(grabTimer_, &QTimer::timeout, this, [this] { UpdateKeyboardGrab(/*renew=*/true); });
  // X11 only: Qt 6.4 gives Wayland clients no way to ask the compositor for
  // its keyboard-shortcuts-inhibit protocol.
  if (QGuiApplication::platformName() == QLatin1String("xcb")) keyboardGrabber_ = MakeKeyboardGrabber();
}

PictureWindow::~PictureWindow() {
  // A grab still held is released on Qt's display before the widget goes.
  if (keyboardGrabbed_ && keyboardGrabber_) keyboardGrabber_->Release(NativeDisplay());
  if (paintLatencyFile_.empty()) return;
  if (std::FILE* f = std::fopen(paintLatencyFile_.c_str(), "w")) {
    for (const auto& [at, latency] : paintLatencies_)
      std::fprintf(f, "%lld %lld\n", static_cast<long long>(at), static_cast<long long>(latency));
    std::fclose(f);
  }
}

void PictureWindow::PostRepaint() {
  // repaint() rather than update(): the paint runs in this queued call instead
  // of one more trip through the event loop; paintPending coalesces them.
  QMetaObject::invokeMethod(this, [this] { repaint(); }, Qt::QueuedConnection);
}

void PictureWindow::PostMonitorsChanged() {
  // Only the strip shows the monitors, so only its band is repainted.
  QMetaObject::invokeMethod(this, [this] { update(0, 0, width(), stripHeight_); }, Qt::QueuedConnection);
}

void PictureWindow::PostHostProblemChanged() {
  QMetaObject::invokeMethod(this, [this] { update(); }, Qt::QueuedConnection);
}

void PictureWindow::SetViewMode(bool actualSize, bool save) {
  // The scroll bars are laid out before the repaint, so the paint sees their new visibility.
  actualSize_ = actualSize;
  UpdateScrollBars();
  update();
  Log(std::string("[viewer] view ") + (actualSize ? "actual size (1:1)" : "fit to window"));
  // Only the user's changes are saved; the constructor passes false.
  if (save) host_.SaveViewMode(actualSize);
}

void PictureWindow::ToggleViewOnly() {
  const bool now = !viewOnly_.load();
  viewOnly_ = now;
  Log(std::string("[viewer] view only ") + (now ? "ON" : "OFF"));
  // Entering or leaving view-only changes whether the grab is wanted.
  UpdateKeyboardGrab();
  update();
}

void PictureWindow::UseKeyboardGrabber(std::unique_ptr<KeyboardGrabber> grabber) {
  // The old grabber's grab is released before it is replaced, then the new one is tried at once.
  if (keyboardGrabbed_ && keyboardGrabber_) keyboardGrabber_->Release(NativeDisplay());
  keyboardGrabbed_ = false;
  keyboardGrabber_ = std::move(grabber);
  UpdateKeyboardGrab();
}

void PictureWindow::UpdateKeyboardGrab(bool renew) {
  if (!keyboardGrabber_) return;
  // The grab is wanted only while the window is shown and active, input is forwarded, none of its
  // own popups is open and it has not been closed.
  const bool wanted = isVisible() && isActiveWindow() && Forwarding() && ownPopups_ == 0 && !closed_;
  if (!wanted) {
    grabTimer_->stop();
    if (keyboardGrabbed_) {
      keyboardGrabber_->Release(NativeDisplay());
      keyboardGrabbed_ = false;
      Log("[viewer] keyboard released");
    }
    return;
  }
  // A held grab is retried only when renew is asked for, by the timer, activation or exposure.
  if (keyboardGrabbed_ && !renew) return;
  const bool held = keyboardGrabbed_;
  // Grab is called again while held, and its result replaces keyboardGrabbed_, so a grab the
  // server ended silently shows up here.
  keyboardGrabbed_ = keyboardGrabber_->Grab(NativeDisplay(), static_cast<uint64_t>(internalWinId()));
  if (keyboardGrabbed_ && !held) Log("[viewer] keyboard grabbed");
  if (!keyboardGrabbed_ && held) Log("[viewer] keyboard released");
  // Example: a refused grab runs the timer at 250 ms for retries; once held it switches to 1000 ms
  // renewals, and the timer is restarted only when the interval changes.
  const int interval = keyboardGrabbed_ ? kGrabRenewMs : kGrabRetryMs;
  if (!grabTimer_->isActive() || grabTimer_->interval() != interval) grabTimer_->start(interval);
}

template <typename Body>
void PictureWindow::WithoutKeyboardGrab(Body body) {
  // The counter makes the grab unwanted while the body runs; nested calls stack.
  ++ownPopups_;
  UpdateKeyboardGrab();
  body();
  --ownPopups_;
  // A menu's own grab on the same connection ended any grab of ours.
  UpdateKeyboardGrab(/*renew=*/true);
}

StripState PictureWindow::CurrentStripState() {
  StripState s;
  s.viewOnly = viewOnly_.load();
  s.clipSyncLocal = host_.ClipboardSyncOn();
  s.actualSize = actualSize_;
  PictureWindowHost::Monitors m = host_.HostMonitors();
  // A list that is not an array counts as no monitors.
  s.monitorCount = m.list.is_array() ? static_cast<int>(m.list.size()) : 0;
  s.monitorCurrent = m.current;
  return s;
}

void PictureWindow::UpdateScrollBars() {
  // The flag stops a nested call from re-entering while the bars are being changed.
  if (updatingScrollBars_) return;
  updatingScrollBars_ = true;
  {
    // The frame size is read under the mutex the decode thread publishes with, and cached for
    // paintEvent's size check.
    std::lock_guard lock(picture_.frame.mutex);
    scrollFrameWidth_ = picture_.frame.width;
    scrollFrameHeight_ = picture_.frame.height;
  }
  // The bar thickness comes from the style; the layout decides which bars are visible.
  const int thickness = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  ScrollLayout layout = LayOutScrollBars(actualSize_, width(), height(), stripHeight_, scrollFrameWidth_,
                                         scrollFrameHeight_, hScroll_, vScroll_, thickness);
  // The positions are taken back from the layout, which returns them for the new sizes.
  hScroll_ = layout.horizontal.position;
  vScroll_ = layout.vertical.position;
  auto apply = [](QScrollBar* bar, const ScrollBarLayout& l) {
    // Blocking the bar's signals keeps these setters from notifying any connected slot.
    QSignalBlocker block(bar);
    bar->setRange(0, ScrollLimit(l.maximum, l.page));
    bar->setPageStep(l.page);
    bar->setSingleStep(kScrollLine);
    bar->setValue(l.position);
    bar->setVisible(l.visible);
  };
  apply(hBar_, layout.horizontal);
  apply(vBar_, layout.vertical);
  // The horizontal bar spans only the view width, and the vertical bar starts below the strip,
  // leaving the corner that paintEvent fills.
  hBar_->setGeometry(0, height() - thickness, layout.viewWidth, thickness);
  vBar_->setGeometry(width() - thickness, stripHeight_, thickness, layout.viewHeight - stripHeight_);
  updatingScrollBars_ = false;
}

void PictureWindow::OnScrollAction(QScrollBar* bar, int action, int& position) {
  const int page = bar->pageStep();
  // Example: a bar range of 0 to 1000 with page 800 gives a maximum of 1799.
  const int maximum = bar->maximum() + page - 1;  // the picture's last pixel
  position = ScrollAfter(ActionOf(action), position, maximum, page, bar->sliderPosition());
  // The bar shows the position the window computed, and the repaint draws with it.
  bar->setSliderPosition(position);
  update();
}

void PictureWindow::resizeEvent(QResizeEvent*) {
  UpdateScrollBars();
  update();
}

void PictureWindow::paintEvent(QPaintEvent*) {
  // Cleared before the swap, so a picture published during this paint requests another repaint.
  picture_.paintPending = false;
  const bool newPicture = TakeNewestPicture(picture_.frame, paint_);
  if (newPicture) TraceStage("viewer paint started");

  QPainter painter(this);
  // The view leaves out the strip and any visible scroll bar.
  const int viewWidth = vBar_->isVisible() ? width() - vBar_->width() : width();
  const int viewHeight = hBar_->isVisible() ? height() - hBar_->height() : height();
  // A view shorter than the strip gets height 0 rather than a negative one.
  const QRect view(0, stripHeight_, viewWidth, std::max(0, viewHeight - stripHeight_));
  PaintPicture(painter, view);
  PaintStrip(painter);
  if (vBar_->isVisible() && hBar_->isVisible())  // the corner between the bars
    painter.fillRect(viewWidth, viewHeight, width() - viewWidth, height() - viewHeight, palette().window());
  // Traces and latency samples are taken only for paints that showed a new picture.
  if (!newPicture) return;
  painter.end();
  TraceStage("viewer frame painted");
  // Stills, with timestamp 0, give no latency; at most 2^20 samples are kept.
  if (paint_.timestamp != 0 && !paintLatencyFile_.empty() && paintLatencies_.size() < (1 << 20)) {
    const int64_t now = WallMicros();
    paintLatencies_.emplace_back(now, now - paint_.timestamp);
  }
}

void PictureWindow::PaintPicture(QPainter& painter, const QRect& view) {
  // Before the first picture, the area below the strip is black with either the waiting text or
  // the host's problem.
  if (paint_.width <= 0) {
    painter.fillRect(rect().adjusted(0, stripHeight_, 0, 0), Qt::black);
    const std::string problem = host_.HostProblem();
    const QString text = problem.empty() ? QString("Waiting for host...")
                                         : "Host problem: " + QString::fromUtf8(problem.data(), problem.size());
    painter.setPen(QColor(200, 200, 200));
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text);
    pictureRect_ = {};
    return;
  }
  // A picture size unlike the one the scroll bars were laid out for lays them out again after this
  // paint, queued rather than inside it.
  if (paint_.width != scrollFrameWidth_ || paint_.height != scrollFrameHeight_)
    QMetaObject::invokeMethod(this, [this] { UpdateScrollBars(); update(); }, Qt::QueuedConnection);

  PictureLayout layout = actualSize_ ? ActualSizeLayout(view.width(), view.height() + stripHeight_, stripHeight_,
                                                        paint_.width, paint_.height, hScroll_, vScroll_)
                                     : FitLayout(view.width(), view.height() + stripHeight_, stripHeight_,
                                                 paint_.width, paint_.height);
  pictureRect_ = layout.rect;
  const ViewRect& r = layout.rect;

  const uint8_t* pixels = paint_.bgra.data();
  // With ScaleFilter::None the paint buffer is drawn as it is, at its own size.
  if (layout.filter != ScaleFilter::None) {
    // Scale again only when the picture or the drawn size changed.
    if (scaledSequence_ != paint_.sequence || scaledWidth_ != r.width || scaledHeight_ != r.height) {
      // Example: when the layout draws 1920x1080 at 1280x720, scaled_ holds 1280·720·4 = 3,686,400
      // bytes.
      scaled_.resize(static_cast<size_t>(r.width) * r.height * 4);
      libyuv::ARGBScale(paint_.bgra.data(), paint_.width * 4, paint_.width, paint_.height, scaled_.data(),
                        r.width * 4, r.width, r.height,
                        layout.filter == ScaleFilter::Box ? libyuv::kFilterBox : libyuv::kFilterBilinear);
      scaledSequence_ = paint_.sequence;
      scaledWidth_ = r.width;
      scaledHeight_ = r.height;
    }
    pixels = scaled_.data();
  }
  // Wraps the bytes without copying them.
  const QImage image(pixels, r.width, r.height, r.width * 4, QImage::Format_RGB32);
  const QRect target(r.left, r.top, r.width, r.height);
  painter.setClipRect(view);
  painter.drawImage(target.topLeft(), image);
  // The parts of the view the picture does not cover are filled black, since nothing is erased
  // first.
  for (const QRect& band : QRegion(view).subtracted(QRegion(target))) painter.fillRect(band, Qt::black);
  // Clipping is turned off so the strip painted next is not cut to the view.
  painter.setClipping(false);
}

void PictureWindow::PaintStrip(QPainter& painter) {
  const StripColors colors = StripColorsFor(darkTheme_);
  painter.fillRect(0, 0, width(), stripHeight_, ToQColor(colors.background));
  painter.setFont(stripFont_);
  const QFontMetrics metrics(stripFont_);
  // The button rectangles are kept for hit tests and menu placement until the next paint.
  stripButtons_ = LayOutStrip(width(), stripHeight_, CurrentStripState(), [&metrics](const std::string& text) {
    return metrics.horizontalAdvance(QString::fromUtf8(text.data(), text.size()));
  });
  for (const auto& b : stripButtons_) {
    const QRect r(b.rect.left, b.rect.top, b.rect.width, b.rect.height);
    painter.fillRect(r, ToQColor(b.highlighted ? colors.highlight : colors.button));
    painter.setPen(ToQColor(b.highlighted ? colors.highlightText : colors.buttonText));
    painter.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, QString::fromUtf8(b.text.data(), b.text.size()));
  }
}

void PictureWindow::RefreshTitle() {
  // The host's facts get the view-only state and the frame size, read under the frame mutex.
  TitleFacts facts = host_.SessionFacts();
  facts.viewOnly = viewOnly_.load();
  {
    std::lock_guard lock(picture_.frame.mutex);
    facts.width = picture_.frame.width;
    facts.height = picture_.frame.height;
  }
  const TitleSecond second = TakeTitleSecond(picture_.counters);
  const std::string title = FormatViewerTitle(facts, second);
  setWindowTitle(QString::fromUtf8(title.data(), title.size()));
  const std::string line = TitleLogLine(title, second);
  // An empty log line means nothing is logged for this second.
  if (!line.empty()) Log(line);
}

void PictureWindow::ShowWindowMenu(const QPoint& globalPos) {
  QMenu menu(this);
  QAction* viewOnly = menu.addAction("View only (don't send mouse/keyboard)");
  viewOnly->setCheckable(true);
  viewOnly->setChecked(viewOnly_.load());
  QAction* files = menu.addAction("Files...\tCtrl+Alt+F");
  QAction* clipboard = menu.addAction("Clipboard sync on/off");
  QAction* about = menu.addAction("About Morvanta Remote...");
  menu.addSeparator();
  QAction* fit = menu.addAction("View: Fit to window");
  fit->setCheckable(true);
  fit->setChecked(!actualSize_);
  QAction* actual = menu.addAction("View: Actual size (1:1)");
  actual->setCheckable(true);
  actual->setChecked(actualSize_);

  QAction* chosen = nullptr;
  // The menu runs with the keyboard grab dropped, and the chosen command runs after the grab is
  // back.
  WithoutKeyboardGrab([&] { chosen = menu.exec(globalPos); });
  if (chosen == viewOnly) RunMenuCommand(MenuCommand::ViewOnly);
  else if (chosen == files) RunMenuCommand(MenuCommand::Files);
  else if (chosen == clipboard) RunMenuCommand(MenuCommand::ClipboardSync);
  else if (chosen == about) RunMenuCommand(MenuCommand::About);
  else if (chosen == fit) RunMenuCommand(MenuCommand::FitToWindow);
  else if (chosen == actual) RunMenuCommand(MenuCommand::ActualSize);
}

void PictureWindow::RunMenuCommand(MenuCommand command) {
  switch (command) {
    case MenuCommand::ViewOnly: ToggleViewOnly(); break;
    case MenuCommand::Files: host_.OpenFilesWindow(); break;
    case MenuCommand::ClipboardSync:
      host_.ToggleClipboardSync();
      // The strip shows the switch; nothing else repaints while a still is shown.
      update(0, 0, width(), stripHeight_);
      break;
    // The grab is dropped while the About dialog is shown.
    case MenuCommand::About: WithoutKeyboardGrab([this] { host_.ShowAbout(this); }); break;
    case MenuCommand::FitToWindow: SetViewMode(false, true); break;
    case MenuCommand::ActualSize: SetViewMode(true, true); break;
  }
}

void PictureWindow::ShowMonitorMenu() {
  QMenu menu(this);
  PictureWindowHost::Monitors monitors = host_.HostMonitors();
  for (const MonitorMenuItem& item : MonitorMenuItems(monitors.list, monitors.current)) {
    if (item.separator) {
      menu.addSeparator();
      continue;
    }
    QAction* action = menu.addAction(QString::fromUtf8(item.text.data(), item.text.size()));
    action->setEnabled(item.enabled);
    action->setCheckable(item.checked);
    // Only the streamed monitor is checkable, and it is checked.
    action->setChecked(item.checked);
    action->setData(item.command);
  }
  QPoint at(8, stripHeight_);
  // The menu opens under the monitor button when the last paint laid one out, or else at the
  // strip's left edge.
  for (const auto& b : stripButtons_)
    if (b.button == StripButton::Monitor) at = QPoint(b.rect.left, b.rect.top + b.rect.height);
  QAction* chosen = nullptr;
  WithoutKeyboardGrab([&] { chosen = menu.exec(mapToGlobal(at)); });
  // Disabled items carry command 0 and are ignored; the others give the monitor index.
  if (chosen && chosen->data().toInt() >= kMonitorCommandBase)
    host_.SelectHostMonitor(chosen->data().toInt() - kMonitorCommandBase);
}

void PictureWindow::StripClick(StripButton button) {
  switch (button) {
    case StripButton::Files: host_.OpenFilesWindow(); break;
    case StripButton::Monitor: ShowMonitorMenu(); break;
    case StripButton::Clipboard:
      host_.ToggleClipboardSync();
      update(0, 0, width(), stripHeight_);
      break;
    case StripButton::Control: ToggleViewOnly(); break;
    case StripButton::ViewMode: SetViewMode(!actualSize_, true); break;
    case StripButton::Menu: {
      QPoint at(width() - 8, stripHeight_);
      for (const auto& b : stripButtons_)
        if (b.button == StripButton::Menu) at = QPoint(b.rect.left, b.rect.top + b.rect.height);
      ShowWindowMenu(mapToGlobal(at));
      break;
    }
  }
}

// Forwarding needs an input capture and view-only off; the link's state is checked later, by the
// capture.
bool PictureWindow::Forwarding() const { return input_ != nullptr && !viewOnly_.load(); }

bool PictureWindow::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate) {
    const bool handled = QWidget::event(event);
    // Activation renews the grab; deactivation releases it, since the window is no longer active.
    UpdateKeyboardGrab(/*renew=*/event->type() == QEvent::WindowActivate);
    return handled;
  }
  // Tab and Shift+Tab would move the focus, and shortcuts would take their
  // keys: while input goes to the host, every key reaches keyPressEvent.
  if (Forwarding()) {
    // Accepting ShortcutOverride makes Qt deliver the key as a plain key press, not as a shortcut.
    if (event->type() == QEvent::ShortcutOverride) {
      event->accept();
      return true;
    }
    if (event->type() == QEvent::KeyPress) {
      // Handling KeyPress here also bypasses Qt's Tab focus handling.
      keyPressEvent(static_cast<QKeyEvent*>(event));
      return true;
    }
  }
  return QWidget::event(event);
}

void PictureWindow::mousePressEvent(QMouseEvent* event) {
  const QPoint p = event->position().toPoint();
  const int32_t button = ButtonNumber(event->button());
  event->accept();
  // The strip is the viewer's own: a left press there hits its buttons, also
  // while another button held since a press on the picture keeps the mouse;
  // its release is the viewer's too.
  if (event->button() == Qt::LeftButton) {
    // The strip press is remembered so its release is not forwarded.
    stripPress_ = p.y() < stripHeight_;
    if (stripPress_) {
      if (auto hit = HitStrip(stripButtons_, stripHeight_, p.x(), p.y())) StripClick(*hit);
      return;
    }
  }
  // Right clicks open the window menu; other buttons do nothing there.
  if (p.y() < stripHeight_ && !captured_) {
    if (event->button() == Qt::RightButton) ShowWindowMenu(event->globalPosition().toPoint());
    return;
  }
  if (button < 0 || !Forwarding()) return;
  if (!captured_) {
    captured_ = true;
    // The first forwarded press grabs the mouse, so moves and releases outside the window still
    // reach the host.
    grabMouse();
  }
  // Button sends the pointer position before the press.
  input_->Button(button, true, p.x(), p.y(), ClientRect(pictureRect_));
}

void PictureWindow::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  const QPoint p = event->position().toPoint();
  const bool wasCaptured = captured_;
  // The capture ends only when no left, right or middle button is still held after this release.
  if (captured_ && (event->buttons() & (Qt::LeftButton | Qt::RightButton | Qt::MiddleButton)) == 0) {
    captured_ = false;
    releaseMouse();
  }
  // The strip press's release stays local even while another button keeps the mouse captured.
  if (event->button() == Qt::LeftButton && stripPress_) {
    stripPress_ = false;
    return;
  }
  // A release over the strip is the host's only while the window holds the
  // mouse (the press was on the picture).
  if (p.y() < stripHeight_ && !wasCaptured) return;
  const int32_t button = ButtonNumber(event->button());
  if (button < 0 || !Forwarding()) return;
  input_->Button(button, false, p.x(), p.y(), ClientRect(pictureRect_));
}

void PictureWindow::mouseMoveEvent(QMouseEvent* event) {
  event->accept();
  const QPoint p = event->position().toPoint();
  // Moves over the strip go to the host only while the mouse is captured.
  if (p.y() < stripHeight_ && !captured_) return;
  if (Forwarding()) input_->QueuePointerMove(p.x(), p.y(), ClientRect(pictureRect_));
}

void PictureWindow::wheelEvent(QWheelEvent* event) {
  event->accept();
  if (!Forwarding()) return;
  // Qt gives 120 per notch (finer steps from high-resolution wheels) with
  // positive y away from the user and positive x to the left; the protocol's
  // horizontal wheel is positive to the right.
  QPoint delta = event->angleDelta();
  // Qt turns a vertical wheel into a horizontal one while Alt is held; the
  // host gets the wheel the user turned, and its own Alt does the rest.
  if (event->modifiers() & Qt::AltModifier) delta = delta.transposed();
  // Example: one notch away from the user gives y = 120, sent as vertical +120; x = 120, to the
  // left, is sent as horizontal -120.
  if (delta.y() != 0) input_->Wheel(delta.y(), false);
  if (delta.x() != 0) input_->Wheel(-delta.x(), true);
}

bool PictureWindow::ForwardKey(QKeyEvent* event, bool released) {
  if (!Forwarding()) return false;
  // X repeats a held key as release and press pairs; the host repeats on
  // its own presses, as a held key there would.
  if (event->isAutoRepeat() && released) return true;
  if (!released) TraceStage("viewer key pressed");
  input_->Key(event->nativeScanCode(), released);
  return true;
}

void PictureWindow::keyPressEvent(QKeyEvent* event) {
  const auto mods = event->modifiers();
  const bool ctrlAlt = (mods & Qt::ControlModifier) && (mods & Qt::AltModifier);
  // Ctrl+Alt+M and Ctrl+Alt+F are the window's own and are never forwarded; auto-repeats are
  // swallowed without acting again.
  if (ctrlAlt && event->key() == Qt::Key_M) {
    PictureWindowHost::Monitors m = host_.HostMonitors();
    // NextMonitor returns -1 for fewer than two monitors, so the shortcut then does nothing.
    const int32_t next = NextMonitor(m.current, m.list.is_array() ? m.list.size() : 0);
    if (next >= 0 && !event->isAutoRepeat()) host_.SelectHostMonitor(next);
    event->accept();
    return;
  }
  if (ctrlAlt && event->key() == Qt::Key_F) {
    if (!event->isAutoRepeat()) host_.OpenFilesWindow();
    event->accept();
    return;
  }
  if (ForwardKey(event, false))
    event->accept();
  else
    QWidget::keyPressEvent(event);
}

void PictureWindow::keyReleaseEvent(QKeyEvent* event) {
  const auto mods = event->modifiers();
  const bool ctrlAlt = (mods & Qt::ControlModifier) && (mods & Qt::AltModifier);
  // The releases of the window's own commands stay here too.
  if (ctrlAlt && (event->key() == Qt::Key_M || event->key() == Qt::Key_F)) {
    event->accept();
    return;
  }
  if (ForwardKey(event, true))
    event->accept();
  else
    QWidget::keyReleaseEvent(event);
}

void PictureWindow::closeEvent(QCloseEvent* event) {
  // The session end quits the loop; the shutdown hides the window.
  event->ignore();
  // Marking the window closed makes the grab unwanted, so it is released before the session end is
  // asked for.
  closed_ = true;
  UpdateKeyboardGrab();
  host_.RequestSessionEnd();
}

void PictureWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A window mapped again (after a window manager reparented it, say) has
  // lost its grab: the native window's exposure renews it.
  if (QWindow* native = windowHandle(); native && !watchingNativeWindow_) {
    native->installEventFilter(this);
    watchingNativeWindow_ = true;
  }
  UpdateKeyboardGrab();
}

bool PictureWindow::eventFilter(QObject* watched, QEvent* event) {
  // Only an exposure that leaves the native window exposed renews the grab.
  if (watched == windowHandle() && event->type() == QEvent::Expose && windowHandle()->isExposed())
    UpdateKeyboardGrab(/*renew=*/true);
  return QWidget::eventFilter(watched, event);
}

void PictureWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A hidden window is not visible, so the grab is released.
  UpdateKeyboardGrab();
}

void PictureWindow::dragEnterEvent(QDragEnterEvent* event) {
  // Only drags carrying URLs are accepted; which of them are local files is sorted out on the
  // drop.
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void PictureWindow::dropEvent(QDropEvent* event) {
  std::vector<std::string> paths;
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  event->acceptProposedAction();
  if (paths.empty()) return;
  Log("[viewer] " + std::to_string(paths.size()) + " item(s) dropped; sending to host");
  host_.SendDroppedFiles(std::move(paths));
}

}  // namespace morvanta
