/*
 * Builds the fixed-size main window, sends every user action out through the MainWindowCommands
 * callbacks, and offers setters that the app uses to update the displays. A mutex-guarded global
 * pointer is set at the end of the constructor and cleared in the destructor. Through it, the free
 * SetStatus and PostToMainWindow reach the window from any thread, using queued calls off the UI
 * thread. Every status change passes through ShowStatus, which ignores unchanged text and logs
 * changes. SetStatus stamps a hold time, so the per-second countdown from SetCountdownStatus
 * cannot overwrite a fresh message for kStatusReadTime.
 */
#include "app/ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QMetaObject>
#include <QMoveEvent>
#include <QPointer>
#include <QPushButton>
#include <QRect>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <cstdint>
#include <limits>
#include <mutex>

#include "app/ui/about.h"
#include "app/ui/app_icon.h"
#include "session/status_text.h"
#include "app/ui/theme.h"
#include "app/ui/window_class.h"
#include "core/log.h"
#include "core/peer_id.h"
#include "core/product.h"

namespace morvanta {
namespace {

// The main window, for SetStatus and PostToMainWindow from other threads. The
// window clears it in its destructor, before the QObject part goes away, so a
// holder of the mutex always sees a live window or null.
std::mutex g_mainMutex;
// Read and written only while g_mainMutex is held.
KVXMain* g_main = nullptr;

// Unscaled client size. The constructor multiplies it by the primary screen's scale, and every
// coordinate in BuildControls is in these same units.
constexpr int kClientWidth = 480;
constexpr int kClientHeight = 382;
constexpr int kMaxPartnerIdChars = 63;
constexpr int kMaxPartnerPasswordChars = 127;

// The button names the theme a click switches to, so in the dark theme it reads "Light theme".
QString ThemeButtonText(bool dark) { return dark ? QStringLiteral("Light theme") : QStringLiteral("Dark theme"); }

}  // namespace

// Tests a point 40 to the right of and 20 below the corner, not the corner itself. On a single
// 1920 × 1080 screen at (0, 0), the corner (1900, 10) gives (1940, 30), which is off the screen,
// so it is refused. The corner (-30, 0) gives (10, 20) and is accepted.
bool SavedPositionUsable(int x, int y, const QList<QRect>& screens) {
  // INT_MIN is the stored value for a window that was never placed, and it is refused before any
  // sums are made.
  if (x == kUnplacedPosition) return false;
  // 64-bit sums: a corrupt configuration must not overflow.
  const int64_t px = int64_t{x} + 40;
  const int64_t py = int64_t{y} + 20;
  // Both offsets are positive, so only overflow above INT_MAX can happen. For example, x = INT_MAX
  // - 10 is refused instead of wrapping to a negative probe point.
  if (px > std::numeric_limits<int>::max() || py > std::numeric_limits<int>::max()) return false;
  const QPoint probe(static_cast<int>(px), static_cast<int>(py));
  // One screen holding the probe is enough; an empty list refuses every position.
  for (const QRect& screen : screens) {
    if (screen.contains(probe)) return true;
  }
  return false;
}

// CustomizeWindowHint limits the decorations to the hints listed, so there is no maximise button,
// which suits the fixed size set below.
KVXMain::KVXMain(MainWindowCommands commands, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      commands_(std::move(commands)) {
  SetWindowClass(this, kMainWindowClass);
  setWindowTitle(QString::fromUtf8(kProductName));
  setWindowIcon(AppIcon());
  // The scale is read only here, from the primary screen, and every size and position in
  // BuildControls uses it.
  scale_ = DpiScale(QGuiApplication::primaryScreen());
  setFixedSize(Scaled(kClientWidth, scale_), Scaled(kClientHeight, scale_));
  // BuildControls must come first, because RefreshTheme writes to themeButton_ and idDisplay_,
  // which it creates.
  BuildControls();
  ApplyTheme(this);
  RefreshTheme();

  // The window's own menu lives with the window manager here, so "About" is
  // offered on a right click anywhere on the window and on F1.
  auto* about = new QAction(QStringLiteral("About Morvanta Remote..."), this);
  about->setShortcut(QKeySequence::HelpContents);
  connect(about, &QAction::triggered, this, [this] { ShowAbout(this); });
  addAction(about);
  setContextMenuPolicy(Qt::ActionsContextMenu);

  // The ticks start with the window, even before show(), and stop in closeEvent.
  secondTimer_ = new QTimer(this);
  secondTimer_->setInterval(1000);
  connect(secondTimer_, &QTimer::timeout, this, [this] {
    if (commands_.secondTick) commands_.secondTick();
  });
  secondTimer_->start();

  // The window is published last, so other threads find it only once every control exists.
  std::lock_guard<std::mutex> lock(g_mainMutex);
  g_main = this;
}

KVXMain::~KVXMain() {
  std::lock_guard<std::mutex> lock(g_mainMutex);
  // The check against this keeps a newer window's registration from being cleared by an older
  // window going away.
  if (g_main == this) g_main = nullptr;
}

void KVXMain::BuildControls() {
  const ThemeFonts& fonts = Fonts();
  const double s = scale_;
  auto place = [s](QWidget* w, int x, int y, int width, int height, const QFont& font) {
    w->setGeometry(Scaled(x, s), Scaled(y, s), Scaled(width, s), Scaled(height, s));
    w->setFont(font);
  };
  auto label = [&](const char* text, int x, int y, int width, int height, const QFont& font) {
    auto* l = new QLabel(QString::fromUtf8(text), this);
    place(l, x, y, width, height, font);
    return l;
  };
  // Buttons that are not tab stops: Tab moves only between the partner
  // controls, and Enter anywhere means Connect.
  auto smallButton = [&](const char* text, const char* name, int x, int y, int width, int height) {
    auto* b = new QPushButton(QString::fromUtf8(text), this);
    b->setObjectName(QString::fromLatin1(name));
    b->setFocusPolicy(Qt::NoFocus);
    place(b, x, y, width, height, fonts.ui);
    return b;
  };

  auto* icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("appIcon"));
  icon->setPixmap(AppIconPixmap(Scaled(48, s)));
  place(icon, 20, 14, 48, 48, fonts.ui);
  label("Morvanta Remote", 80, 18, 300, 26, fonts.button)->setObjectName(QStringLiteral("titleLabel"));
  label("Allow remote access to this PC", 80, 40, 300, 20, fonts.ui);
  label("THIS PC", 20, 74, 200, 20, fonts.button);

  // This text is replaced by RefreshTheme, which runs right after BuildControls in the
  // constructor.
  themeButton_ = smallButton("Light theme", "themeButton", 356, 18, 110, 28);
  connect(themeButton_, &QPushButton::clicked, this, &KVXMain::OnThemeButton);

  label("Your ID", 30, 96, 120, 20, fonts.ui);
  idDisplay_ = label("...", 30, 116, 300, 34, fonts.id);
  idDisplay_->setObjectName(QStringLiteral("idDisplay"));
  idDisplay_->setTextFormat(Qt::PlainText);
  idDisplay_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* copyId = smallButton("Copy", "copyIdButton", 360, 118, 90, 28);
  // Copies ownId_, the stored digits, not the grouped text the label shows.
  connect(copyId, &QPushButton::clicked, this, [this] { OnCopy(ownId_, kStatusIdCopied); });

  label("Password", 30, 152, 120, 20, fonts.ui);
  passwordDisplay_ = new QLineEdit(this);
  passwordDisplay_->setObjectName(QStringLiteral("passwordDisplay"));
  passwordDisplay_->setReadOnly(true);
  passwordDisplay_->setFrame(false);
  // Click focus only: the password can be selected by hand, but Tab never stops here.
  passwordDisplay_->setFocusPolicy(Qt::ClickFocus);
  place(passwordDisplay_, 30, 172, 220, 26, fonts.button);
  auto* newPassword = smallButton("New", "newPasswordButton", 262, 171, 90, 28);
  connect(newPassword, &QPushButton::clicked, this, [this] {
    if (commands_.newPasswordRequested) commands_.newPasswordRequested();
  });
  auto* copyPassword = smallButton("Copy", "copyPasswordButton", 360, 171, 90, 28);
  connect(copyPassword, &QPushButton::clicked, this, [this] { OnCopy(password_, kStatusPasswordCopied); });

  label("REMOTE PC", 20, 214, 200, 20, fonts.button);
  viewOnly_ = new QCheckBox(QStringLiteral("View only (no control)"), this);
  viewOnly_->setObjectName(QStringLiteral("viewOnlyBox"));
  place(viewOnly_, 260, 214, 200, 22, fonts.ui);
  // clicked, unlike toggled, fires only on user action, so SetViewOnly from the configuration does
  // not call viewOnlyChanged back.
  connect(viewOnly_, &QCheckBox::clicked, this, [this](bool checked) {
    if (commands_.viewOnlyChanged) commands_.viewOnlyChanged(checked);
  });

  label("Partner ID", 30, 242, 200, 20, fonts.ui);
  partnerId_ = new QLineEdit(this);
  partnerId_->setObjectName(QStringLiteral("partnerIdField"));
  partnerId_->setPlaceholderText(QStringLiteral("123 456 789"));
  place(partnerId_, 30, 262, 200, 28, fonts.button);

  label("Password", 242, 242, 200, 20, fonts.ui);
  partnerPassword_ = new QLineEdit(this);
  partnerPassword_->setObjectName(QStringLiteral("partnerPasswordField"));
  partnerPassword_->setEchoMode(QLineEdit::Password);
  place(partnerPassword_, 242, 262, 208, 28, fonts.button);

  connectButton_ = new QPushButton(QStringLiteral("Connect"), this);
  connectButton_->setObjectName(QStringLiteral("connectButton"));
  connectButton_->setDefault(true);
  place(connectButton_, 30, 298, 420, 30, fonts.button);
  connect(connectButton_, &QPushButton::clicked, this, &KVXMain::TriggerConnect);

  status_ = new QLabel(QString::fromUtf8(kStatusStarting), this);
  status_->setObjectName(QStringLiteral("statusLine"));
  status_->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  // Status texts carry outside text (server errors, viewer reports): never
  // interpret it as markup.
  status_->setTextFormat(Qt::PlainText);
  status_->setWordWrap(false);
  status_->setIndent(Scaled(4, s));
  place(status_, 14, 346, 452, 24, fonts.ui);

  // Tab runs View only → partner ID → password → Connect. The other buttons are NoFocus and the
  // password display is ClickFocus, so they are left out.
  setTabOrder(viewOnly_, partnerId_);
  setTabOrder(partnerId_, partnerPassword_);
  setTabOrder(partnerPassword_, connectButton_);
}

void KVXMain::RefreshTheme() {
  const bool dark = DarkTheme();
  const ThemeColors colors = ThemeColorsFor(dark);
  themeButton_->setText(ThemeButtonText(dark));
  // The ID display is the one control in the highlight colour.
  QPalette idPalette = idDisplay_->palette();
  // All three colour groups are set, so the ID keeps its colour while the window is inactive or
  // disabled.
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    idPalette.setColor(group, QPalette::WindowText, colors.idText);
  }
  idDisplay_->setPalette(idPalette);
  update();
}

// Flips the setting, restyles the whole window, then sets the ID colour RefreshTheme owns, and
// only then reports the new value for saving.
void KVXMain::OnThemeButton() {
  SetDarkTheme(!DarkTheme());
  ApplyTheme(this);
  RefreshTheme();
  if (commands_.themeChanged) commands_.themeChanged(DarkTheme());
}

void KVXMain::OnCopy(const std::string& text, const char* status) {
  // The clipboard may refuse; the status says "copied" either way.
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(QString::fromStdString(text));
  SetStatus(status);
}

void KVXMain::SetOwnId(const std::string& id) {
  ownId_ = id;
  idDisplay_->setText(QString::fromStdString(FormatPeerId(id)));
}

void KVXMain::SetPassword(const std::string& password) {
  password_ = password;
  passwordDisplay_->setText(QString::fromStdString(password));
}

// Each call restarts the hold. A status set at t = 0 keeps later countdown ticks off the line
// until t = 5 s.
void KVXMain::SetStatus(std::string_view text) {
  statusHeldUntil_ = now_() + kStatusReadTime;
  ShowStatus(text);
}

void KVXMain::SetCountdownStatus(std::string_view text, bool first) {
  // Trace with a 5 s hold: a SetStatus at t = 2 holds the line until t = 7. Non-first ticks at t =
  // 3 to 6 are dropped, and the tick at t = 7 shows because 7 < 7 is false. A first tick shows at
  // once, whatever the hold.
  if (!first && statusHeldUntil_ && now_() < *statusHeldUntil_) return;
  // Clearing the hold lets the following ticks replace each other freely, until the next
  // SetStatus.
  statusHeldUntil_.reset();
  ShowStatus(text);
}

void KVXMain::SetClockForTesting(std::function<std::chrono::steady_clock::time_point()> now) {
  now_ = std::move(now);
}

void KVXMain::ShowStatus(std::string_view text) {
  // Built from the data pointer and size, since a string_view need not end in a null.
  QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  if (shown == status_->text()) return;
  status_->setText(shown);
  // What the user sees, also in the log (the status line is rewritten every
  // second during a session; only changes are logged).
  Log("[app] status: " + std::string(text));
}

QString KVXMain::StatusText() const { return status_->text(); }

void KVXMain::SetViewOnly(bool viewOnly) { viewOnly_->setChecked(viewOnly); }

bool KVXMain::ViewOnly() const { return viewOnly_->isChecked(); }

void KVXMain::SetConnectEnabled(bool enabled) { connectButton_->setEnabled(enabled); }

void KVXMain::RestorePosition(int x, int y) {
  QList<QRect> screens;
  // Uses full monitor rectangles. A position saved on a monitor that is no longer attached fails
  // the test, and the default placement stays.
  for (QScreen* screen : QGuiApplication::screens()) screens.append(screen->geometry());
  if (SavedPositionUsable(x, y, screens)) move(x, y);
}

void KVXMain::TriggerConnect() {
  // Needed for the Enter path, which reaches here even while the button is disabled.
  if (!connectButton_->isEnabled()) return;
  // left() counts UTF-16 units, so at most 63 and 127 of them are passed on. The UTF-8 result can
  // have more bytes than that when the text is not ASCII.
  const std::string id = partnerId_->text().left(kMaxPartnerIdChars).toStdString();
  const std::string password = partnerPassword_->text().left(kMaxPartnerPasswordChars).toStdString();
  if (commands_.connectRequested) commands_.connectRequested(id, password, viewOnly_->isChecked());
}

void KVXMain::keyPressEvent(QKeyEvent* event) {
  // Key presses the focused control leaves unhandled arrive here; Enter is
  // the default button's, as in a dialog.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    TriggerConnect();
    return;
  }
  QWidget::keyPressEvent(event);
}

void KVXMain::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  // Moves while minimised are not reported, so the reported corner is always that of a normal
  // window.
  if (isMinimized() || !commands_.windowMoved) return;
  commands_.windowMoved(pos().x(), pos().y());
}

void KVXMain::closeEvent(QCloseEvent* event) {
  // The timer stops first, so no secondTick runs during or after the closing callback.
  secondTimer_->stop();
  if (commands_.closing) commands_.closing();
  event->accept();
}

// Only reading the pointer is locked; callers use it after the lock is released.
KVXMain* CurrentMainWindow() {
  std::lock_guard<std::mutex> lock(g_mainMutex);
  return g_main;
}

void SetStatus(std::string_view text) {
  std::lock_guard<std::mutex> lock(g_mainMutex);
  // The lock stays held while the call is queued, and the destructor takes the same lock, so
  // g_main cannot be destroyed between this check and invokeMethod.
  if (g_main == nullptr) return;
  if (QThread::currentThread() == g_main->thread()) {
    g_main->SetStatus(text);
    return;
  }
  QMetaObject::invokeMethod(
      g_main, [window = g_main, copy = std::string(text)] { window->SetStatus(copy); }, Qt::QueuedConnection);
}

bool PostToMainWindow(std::function<void(KVXMain&)> fn) {
  std::lock_guard<std::mutex> lock(g_mainMutex);
  // An empty function is refused rather than queued.
  if (g_main == nullptr || !fn) return false;
  // The window is the call's context: Qt drops the call if it is destroyed first.
  QMetaObject::invokeMethod(
      g_main, [window = g_main, fn = std::move(fn)] { fn(*window); }, Qt::QueuedConnection);
  return true;
}

}  // namespace morvanta
