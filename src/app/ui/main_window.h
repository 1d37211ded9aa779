#pragma once
// The app's main window (KVXMain): this PC's ID and password, the partner
// fields, the theme toggle and the status line. It knows nothing about
// sockets or sessions: user commands leave through MainWindowCommands, and the
// app run drives the displays through the public methods.
#include <QWidget>
#include <chrono>
#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRect;
class QTimer;
template <typename T>
class QList;

namespace morvanta {

// Reactions the app run installs. Every callback runs on the UI thread and may
// be left empty.
struct MainWindowCommands {
  // Connect button or Enter: the partner ID (at most 63 characters) and
  // password (at most 127 characters) as typed, in UTF-8, and the View only
  // box. The receiver validates them and sets the status itself.
  std::function<void(const std::string& partnerId, const std::string& password, bool viewOnly)> connectRequested;
  // "New": the receiver either rotates the password (and calls SetPassword)
  // and shows "New password set", or refuses during a session.
  std::function<void()> newPasswordRequested;
  // The theme button toggled DarkTheme() and re-themed the window; save the
  // configuration.
  std::function<void(bool dark)> themeChanged;
  // The View only box changed; save the configuration.
  std::function<void(bool viewOnly)> viewOnlyChanged;
  // The window's top-left corner moved (not reported while minimised).
  std::function<void(int x, int y)> windowMoved;
  // Every second, from the window's creation on.
  std::function<void()> secondTick;
  // The user closes the window: save the configuration, end any session and
  // quit the app run's loop.
  std::function<void()> closing;
};

// A status text stays at least this long before the reconnect countdown
// replaces it, so that the user can read it.
inline constexpr std::chrono::milliseconds kStatusReadTime{5000};

// The value of window_x that means "never placed".
inline constexpr int kUnplacedPosition = INT_MIN;

// Whether a saved top-left corner (x, y) may be used: x is not
// kUnplacedPosition and one of the screens holds the point (x + 40, y + 20).
bool SavedPositionUsable(int x, int y, const QList<QRect>& screens);

class KVXMain final : public QWidget {
  Q_OBJECT

 public:
  explicit KVXMain(MainWindowCommands commands, QWidget* parent = nullptr);
  ~KVXMain() override;

  // This PC's ID, as stored (nine digits); shown grouped "123 456 789".
  void SetOwnId(const std::string& id);
  // The current password, shown in the password display.
  void SetPassword(const std::string& password);
  // The status line. UI thread; other threads use the free SetStatus.
  void SetStatus(std::string_view text);
  // The reconnect countdown, set every second: `first` (the text shown when
  // the socket closed) replaces whatever is shown; a later one waits until
  // the last SetStatus text has been shown for kStatusReadTime.
  void SetCountdownStatus(std::string_view text, bool first);
  // The clock kStatusReadTime is measured with (tests advance their own).
  void SetClockForTesting(std::function<std::chrono::steady_clock::time_point()> now);
  QString StatusText() const;
  // The View only box, as loaded from the configuration (no callback).
  void SetViewOnly(bool viewOnly);
  bool ViewOnly() const;
  void SetConnectEnabled(bool enabled);
  // Moves the window to a saved corner when SavedPositionUsable says so;
  // otherwise the default placement stays. Call before show().
  void RestorePosition(int x, int y);
  // Re-reads DarkTheme() and repaints with it (the theme button does this
  // itself).
  void RefreshTheme();

  // Runs the Connect command as the button does.
  void TriggerConnect();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildControls();
  void OnThemeButton();
  void OnCopy(const std::string& text, const char* status);
  void ShowStatus(std::string_view text);

  MainWindowCommands commands_;
  std::string ownId_;
  std::string password_;
  double scale_ = 1.0;
  QLabel* idDisplay_ = nullptr;
  QLineEdit* passwordDisplay_ = nullptr;
  QLineEdit* partnerId_ = nullptr;
  QLineEdit* partnerPassword_ = nullptr;
  QCheckBox* viewOnly_ = nullptr;
  QPushButton* themeButton_ = nullptr;
  QPushButton* connectButton_ = nullptr;
  QLabel* status_ = nullptr;
  QTimer* secondTimer_ = nullptr;
  std::function<std::chrono::steady_clock::time_point()> now_ = [] { return std::chrono::steady_clock::now(); };
  // Until when the shown text is kept from the countdown; none while the
  // countdown itself is shown.
  std::optional<std::chrono::steady_clock::time_point> statusHeldUntil_;
};

// The main window of this process, or null. UI thread only.
KVXMain* CurrentMainWindow();

// Sets the main window's status line from any thread: at once on the UI
// thread, through a queued call from other threads. Does nothing while there
// is no main window (the viewer process never has one).
void SetStatus(std::string_view text);

// Queues `fn` to run on the UI thread with the main window. Returns false (and
// drops `fn`) when there is no main window; a call queued for a window that is
// destroyed before it runs is dropped as well. Any thread.
bool PostToMainWindow(std::function<void(KVXMain&)> fn);

}  // namespace morvanta
