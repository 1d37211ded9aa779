/*
 * Shows short toasts through a single KVXNotice held in a guarded global. ShowNotice creates the
 * notice on the anchor's screen when none is open, or else rewrites the open one's text. Each call
 * restarts its single-shot lifetime timer. The timer or a left click closes the window: closeEvent
 * clears the global at once, and WA_DeleteOnClose frees the window later. Each paint lays the text
 * out with LayoutNoticeText, which wraps the paragraphs and, when lines run out, middle-elides the
 * rest onto the last line. PostNotice copies the text and moves the call to the UI thread through
 * PostToMainWindow.
 */
#include "app/ui/notice.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTextLayout>
#include <QTimer>
#include <vector>

#include "app/ui/main_window.h"
#include "app/ui/theme.h"
#include "app/ui/window_class.h"
#include "core/peer_id.h"

namespace morvanta {
namespace {

// The QPointer turns null when the notice is deleted; closeEvent nulls it earlier, at close.
QPointer<KVXNotice> g_notice;

constexpr int kNoticeWidth = 380;
constexpr int kNoticeHeight = 76;
constexpr int kEdgeGap = 16;  // unscaled, from the work area's edges
constexpr int kAccentWidth = 5;

// The client rectangle less 14 px left and right, 10 px top and bottom, and a
// further 4 px on the left for the accent strip.
QRect TextRect(const QRect& client) { return client.adjusted(14 + 4, 10, -14, -10); }

}  // namespace

// The ID is grouped by FormatPeerId here, while FileReceivedNotice uses the ID as given.
std::string WrongPasswordNotice(std::string_view partnerId) {
  return "A connection attempt from " + FormatPeerId(partnerId) + " used a wrong password.";
}

std::string FileReceivedNotice(std::string_view partnerId, std::string_view savedPath) {
  return "Received file from " + std::string(partnerId) + ":\n" + std::string(savedPath);
}

// Example: work area (0, 0, 1920, 1040) and size 380 × 76 give right 1904 and bottom 1024, so the
// rectangle is (1524, 948, 380, 76).
QRect NoticeGeometry(const QRect& workArea, const QSize& size) {
  const int right = workArea.x() + workArea.width() - kEdgeGap;
  const int bottom = workArea.y() + workArea.height() - kEdgeGap;
  return QRect(right - size.width(), bottom - size.height(), size.width(), size.height());
}

QStringList LayoutNoticeText(const QString& text, const QFont& font, int width, int height) {
  const QFontMetrics metrics(font);
  QStringList lines;
  if (width <= 0) return lines;
  // A floor of 1 keeps the division below from dividing by zero.
  const int lineHeight = metrics.lineSpacing() > 0 ? metrics.lineSpacing() : 1;
  // The first line needs one font height and each further line one line spacing. With height 16,
  // spacing 18 and a box 56 high, that is 1 + 40 / 18 = 3 lines; a box shorter than one line gives
  // none.
  const int maxLines = height >= metrics.height() ? 1 + (height - metrics.height()) / lineHeight : 0;
  if (maxLines <= 0) return lines;

  // Every wrapped line with the offset in `text` where it starts.
  struct Line {
    QString text;
    qsizetype start;
  };
  std::vector<Line> wrapped;
  const QStringList paragraphs = text.split(QLatin1Char('\n'));
  qsizetype offset = 0;
  for (const QString& paragraph : paragraphs) {
    if (paragraph.isEmpty()) {
      // An empty paragraph still takes a line, so blank lines are kept.
      wrapped.push_back({QString(), offset});
    } else {
      QTextLayout layout(paragraph, font);
      QTextOption option;
      // Breaks inside a word only when the word alone is wider than the box, such as a long path.
      option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
      layout.setTextOption(option);
      layout.beginLayout();
      for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // The shown text is trimmed at the break, but the start offset is untrimmed, so the elided
        // tail begins at the line's true position.
        wrapped.push_back({paragraph.mid(line.textStart(), line.textLength()).trimmed(), offset + line.textStart()});
      }
      layout.endLayout();
    }
    // +1 counts the '\n' that split() removed, so offsets stay positions in `text`.
    offset += paragraph.size() + 1;
  }

  if (static_cast<qsizetype>(wrapped.size()) <= maxLines) {
    for (const Line& line : wrapped) lines.append(line.text);
    return lines;
  }
  for (int i = 0; i < maxLines - 1; ++i) lines.append(wrapped[static_cast<size_t>(i)].text);
  QString rest = text.mid(wrapped[static_cast<size_t>(maxLines - 1)].start);
  rest.replace(QLatin1Char('\n'), QLatin1Char(' '));
  lines.append(metrics.elidedText(rest.trimmed(), Qt::ElideMiddle, width));
  return lines;
}

KVXNotice::KVXNotice()
    // A tool-tip type window is never activated, by the window system or by
    // Qt, so showing or clicking it leaves the focus where the user has it.
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint) {
  SetWindowClass(this, kNoticeWindowClass);
  setWindowTitle(QStringLiteral("Morvanta Remote"));
  setAttribute(Qt::WA_ShowWithoutActivating);
  // Each closed notice is freed, so ShowNotice then builds a new one.
  setAttribute(Qt::WA_DeleteOnClose);
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
  const double s = DpiScale(QGuiApplication::primaryScreen());
  setFixedSize(Scaled(kNoticeWidth, s), Scaled(kNoticeHeight, s));
  lifetime_ = new QTimer(this);
  lifetime_->setSingleShot(true);
  // The timer is a child of the notice, so it goes with the window; timing out closes the notice
  // as a click does.
  connect(lifetime_, &QTimer::timeout, this, &QWidget::close);
}

void KVXNotice::SetText(const QString& text) {
  text_ = text;
  update();
}

void KVXNotice::ShowFor(std::chrono::milliseconds lifetime) {
  show();
  // start() restarts a running timer, so each new text gets the full lifetime.
  lifetime_->start(static_cast<int>(lifetime.count()));
}

void KVXNotice::paintEvent(QPaintEvent*) {
  // Colours follow DarkTheme() at every paint, so a theme switch shows on the next repaint.
  const bool dark = DarkTheme();
  QPainter p(this);
  const QRect client = rect();
  p.fillRect(client, dark ? QColor(40, 44, 52) : QColor(250, 250, 250));
  p.fillRect(QRect(0, 0, kAccentWidth, client.height()), QColor(60, 130, 230));
  // The one-pixel window border.
  p.setPen(dark ? QColor(70, 74, 82) : QColor(160, 160, 160));
  p.drawRect(client.adjusted(0, 0, -1, -1));

  p.setFont(Fonts().ui);
  p.setPen(dark ? QColor(232, 232, 236) : QColor(20, 20, 20));
  const QRect box = TextRect(client);
  const QFontMetrics metrics(Fonts().ui);
  const QStringList lines = LayoutNoticeText(text_, Fonts().ui, box.width(), box.height());
  // y is a baseline, one ascent below the box top, and it steps by the same line spacing
  // LayoutNoticeText counted with.
  int y = box.top() + metrics.ascent();
  for (const QString& line : lines) {
    p.drawText(box.left(), y, line);
    y += metrics.lineSpacing();
  }
}

void KVXNotice::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) close();
}

void KVXNotice::closeEvent(QCloseEvent* event) {
  // A closed notice is gone at once, although Qt deletes it a little later:
  // the next notice must open a new window, not revive this one.
  if (g_notice == this) g_notice = nullptr;
  lifetime_->stop();
  QWidget::closeEvent(event);
}

void ShowNotice(const QString& text, QWidget* anchor, std::chrono::milliseconds lifetime) {
  // Geometry is set only when a notice is created; a refreshed notice stays where it is.
  if (g_notice.isNull()) {
    g_notice = new KVXNotice();
    QScreen* screen = anchor != nullptr ? anchor->screen() : nullptr;
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen != nullptr) g_notice->setGeometry(NoticeGeometry(screen->availableGeometry(), g_notice->size()));
  }
  g_notice->SetText(text);
  g_notice->ShowFor(lifetime);
}

KVXNotice* CurrentNotice() { return g_notice.data(); }

void PostNotice(std::string_view text) {
  const QString copy = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // The QString copy is captured by value, so the caller's view may go away; the text is dropped
  // when there is no main window.
  PostToMainWindow([copy](KVXMain& window) { ShowNotice(copy, &window); });
}

}  // namespace morvanta
