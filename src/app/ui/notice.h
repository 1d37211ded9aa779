#pragma once
// The notice (KVXNotice): a small toast in the bottom-right corner of the work
// area that never takes the focus. A newer notice replaces the text of the one
// shown; it goes away when clicked or 6 seconds after the latest notice.
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <chrono>
#include <string>
#include <string_view>

class QFont;
class QTimer;

namespace morvanta {

inline constexpr std::chrono::milliseconds kNoticeLifetime{6000};

// Notices other parts of the app show.
std::string WrongPasswordNotice(std::string_view partnerId);
inline constexpr const char kPasswordChangedNotice[] =
    "Several wrong passwords were tried for this PC. The password was changed.";
std::string FileReceivedNotice(std::string_view partnerId, std::string_view savedPath);

// Where a notice of `size` goes in `workArea`: its right and bottom edges 16
// pixels inside the work area's.
QRect NoticeGeometry(const QRect& workArea, const QSize& size);

// Breaks `text` into the lines drawn in a box of `width` × `height`: word
// wrapped, paragraphs at '\n'; when the text does not fit, the last line that
// fits holds the rest of the text shortened in the middle with "…", so a long
// path keeps its start and its file name.
QStringList LayoutNoticeText(const QString& text, const QFont& font, int width, int height);

class KVXNotice final : public QWidget {
  Q_OBJECT

 public:
  KVXNotice();

  void SetText(const QString& text);
  QString text() const { return text_; }
  // Shows the notice without activating it and (re)starts its lifetime.
  void ShowFor(std::chrono::milliseconds lifetime);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QString text_;
  QTimer* lifetime_ = nullptr;
};

// Shows `text` in the notice, creating it near `anchor`'s screen (the main
// window; the primary screen when null) or refreshing the one shown. UI
// thread only.
void ShowNotice(const QString& text, QWidget* anchor = nullptr,
                std::chrono::milliseconds lifetime = kNoticeLifetime);
// The notice now shown, or null. UI thread only.
KVXNotice* CurrentNotice();

// Shows `text` (UTF-8) as a notice from any thread: queued to the main
// window's thread. Dropped when there is no main window.
void PostNotice(std::string_view text);

}  // namespace morvanta
