/*
 * Checks the main window through its public calls, its named child widgets and the callbacks it
 * reports to. The fixture builds one window per test with every command wired into a `Recorded`,
 * so each test drives widgets or setters and then compares what was recorded. Some tests run the
 * Qt event loop, because status texts, palettes and move reports reach the window only through it,
 * and the countdown test swaps in a test clock to step time by hand. The last test checks
 * `SavedPositionUsable` on its own against fixed screen rectangles.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/ui/main_window.h"
#include "app/ui/theme.h"

namespace morvanta {
namespace {

// Collects every callback the window makes, in order, so a test can compare whole sequences rather
// than only the last call.
struct Recorded {
  std::vector<std::string> connects;  // "id|password|viewOnly"
  // One entry per `themeChanged` call, holding the dark flag that was passed.
  std::vector<bool> themes;
  std::vector<bool> viewOnly;
  std::vector<QPoint> moves;
  // Counters for `newPasswordRequested` and `closing`, which carry no arguments.
  int newPassword = 0;
  int closing = 0;
};

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dark theme is set before the window is built, which is why the first test expects the theme
    // button to offer "Light theme".
    SetDarkTheme(true);
    MainWindowCommands commands;
    commands.connectRequested = [this](const std::string& id, const std::string& pw, bool viewOnly) {
      rec_.connects.push_back(id + "|" + pw + "|" + (viewOnly ? "1" : "0"));
    };
    commands.themeChanged = [this](bool dark) { rec_.themes.push_back(dark); };
    commands.viewOnlyChanged = [this](bool on) { rec_.viewOnly.push_back(on); };
    commands.windowMoved = [this](int x, int y) { rec_.moves.emplace_back(x, y); };
    commands.newPasswordRequested = [this] { ++rec_.newPassword; };
    commands.closing = [this] { ++rec_.closing; };
    window_ = std::make_unique<KVXMain>(std::move(commands));
  }
  // The window is destroyed before the theme is reset to dark, so the next test starts with the
  // same theme that `SetUp` expects.
  void TearDown() override {
    window_.reset();
    SetDarkTheme(true);
    ApplyTheme(nullptr);
  }

  // Looks a child up by object name; when it is missing the test records a failure naming it, and
  // the null pointer is still returned.
  template <typename T>
  T* Child(const char* name) {
    T* child = window_->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
  }

  Recorded rec_;
  std::unique_ptr<KVXMain> window_;
};

TEST_F(MainWindowTest, StartsWithItsClassTitleSizeAndFirstTexts) {
  EXPECT_EQ(window_->objectName(), QStringLiteral("KVXMain"));
  EXPECT_EQ(window_->windowTitle(), QStringLiteral("Morvanta Remote"));
  const double s = DpiScale(QGuiApplication::primaryScreen());
  // The expected size is scaled by the primary screen's DPI factor, so the test holds on any
  // display.
  EXPECT_EQ(window_->size(), QSize(Scaled(480, s), Scaled(382, s)));
  EXPECT_EQ(window_->minimumSize(), window_->maximumSize()) << "the window cannot be resized";
  EXPECT_EQ(window_->StatusText(), QStringLiteral("Starting..."));
  EXPECT_EQ(Child<QLabel>("idDisplay")->text(), QStringLiteral("..."));
  EXPECT_EQ(Child<QPushButton>("themeButton")->text(), QStringLiteral("Light theme"));
  EXPECT_EQ(Child<QLineEdit>("partnerIdField")->placeholderText(), QStringLiteral("123 456 789"));
  EXPECT_EQ(Child<QLineEdit>("partnerPasswordField")->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(Child<QLineEdit>("passwordDisplay")->isReadOnly());
  EXPECT_EQ(Child<QCheckBox>("viewOnlyBox")->text(), QStringLiteral("View only (no control)"));
}

TEST_F(MainWindowTest, CopyPutsTheStoredValuesOnTheClipboard) {
  window_->SetOwnId("123456789");
  window_->SetPassword("abc123xy");
  EXPECT_EQ(Child<QLabel>("idDisplay")->text(), QStringLiteral("123 456 789"));
  EXPECT_EQ(Child<QLineEdit>("passwordDisplay")->text(), QStringLiteral("abc123xy"));

  Child<QPushButton>("copyIdButton")->click();
  // The label shows "123 456 789", but Copy must place the stored digits on the clipboard without
  // the blanks.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("123456789")) << "digits without blanks";
  EXPECT_EQ(window_->StatusText(), QStringLiteral("ID copied"));

  Child<QPushButton>("copyPasswordButton")->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("abc123xy"));
  EXPECT_EQ(window_->StatusText(), QStringLiteral("Password copied"));

  Child<QPushButton>("newPasswordButton")->click();
  EXPECT_EQ(rec_.newPassword, 1);
}

TEST_F(MainWindowTest, EnterInEitherPartnerFieldConnectsLikeTheButton) {
  window_->show();
  auto* id = Child<QLineEdit>("partnerIdField");
  auto* pw = Child<QLineEdit>("partnerPasswordField");
  id->setText(QStringLiteral("123 456 789"));
  pw->setText(QStringLiteral("sécret"));
  // Return in the password field, keypad Enter in the ID field and the button click each send one
  // connect, giving the first three entries with view-only 0.
  QTest::keyClick(pw, Qt::Key_Return);
  QTest::keyClick(id, Qt::Key_Enter);
  Child<QPushButton>("connectButton")->click();
  // Ticking the box reports `viewOnlyChanged(true)` once, and every later connect carries 1.
  Child<QCheckBox>("viewOnlyBox")->click();
  QTest::keyClick(pw, Qt::Key_Return);
  const std::vector<std::string> want = {
      "123 456 789|s\xc3\xa9" "cret|0", "123 456 789|s\xc3\xa9" "cret|0", "123 456 789|s\xc3\xa9" "cret|0",
      "123 456 789|s\xc3\xa9" "cret|1"};
  EXPECT_EQ(rec_.connects, want);
  EXPECT_EQ(rec_.viewOnly, std::vector<bool>{true});

  // A disabled Connect ignores Enter too.
  window_->SetConnectEnabled(false);
  QTest::keyClick(pw, Qt::Key_Return);
  EXPECT_EQ(rec_.connects.size(), want.size());
}

TEST_F(MainWindowTest, OverlongPartnerFieldsAreCut) {
  // 100 digits and 200 letters go in; the expected string shows that the ID is cut to 63
  // characters and the password to 127.
  Child<QLineEdit>("partnerIdField")->setText(QString(100, QLatin1Char('1')));
  Child<QLineEdit>("partnerPasswordField")->setText(QString(200, QLatin1Char('p')));
  // `TriggerConnect` takes the same path as the button, with no widget needing to be shown.
  window_->TriggerConnect();
  ASSERT_EQ(rec_.connects.size(), 1u);
  EXPECT_EQ(rec_.connects[0], std::string(63, '1') + "|" + std::string(127, 'p') + "|0");
}

TEST_F(MainWindowTest, ThemeToggledTwiceReturnsAndReportsBothTimes) {
  auto* button = Child<QPushButton>("themeButton");
  auto* box = Child<QCheckBox>("viewOnlyBox");
  auto* id = Child<QLabel>("idDisplay");
  // The first pass switches from dark to light and the second switches back; both switches must be
  // reported to `themeChanged`.
  for (bool wantDark : {false, true}) {
    button->click();
    QCoreApplication::processEvents();  // the application palette reaches widgets through the event loop
    EXPECT_EQ(DarkTheme(), wantDark);
    EXPECT_EQ(button->text(), wantDark ? QStringLiteral("Light theme") : QStringLiteral("Dark theme"));
    const ThemeColors colors = ThemeColorsFor(wantDark);
    EXPECT_EQ(box->palette().color(QPalette::WindowText), colors.text) << "check box text in the theme colour";
    EXPECT_EQ(window_->palette().color(QPalette::Window), colors.background);
    EXPECT_EQ(id->palette().color(QPalette::WindowText), colors.idText);
  }
  EXPECT_EQ(rec_.themes, (std::vector<bool>{false, true}));
}

TEST_F(MainWindowTest, ReportsMovesAndClosing) {
  window_->show();
  window_->move(123, 87);
  // Move reports come back through the event loop, so the test waits until at least one has
  // arrived, then checks that the last one is the requested position.
  QTRY_VERIFY(!rec_.moves.empty());
  EXPECT_EQ(rec_.moves.back(), QPoint(123, 87));
  window_->close();
  EXPECT_EQ(rec_.closing, 1);
}

TEST_F(MainWindowTest, StatusFromAnotherThreadArrivesThroughTheEventLoop) {
  // The thread has finished before the check, yet the text is unchanged, which shows the call was
  // queued for the UI thread.
  std::thread([] { SetStatus("Connecting to Morvanta server..."); }).join();
  EXPECT_EQ(window_->StatusText(), QStringLiteral("Starting...")) << "queued, not applied on the caller's thread";
  QTRY_COMPARE(window_->StatusText(), QStringLiteral("Connecting to Morvanta server..."));

  // On the UI thread the text changes at once.
  SetStatus("Ready - waiting for connections (ID 123 456 789)");
  EXPECT_EQ(window_->StatusText(), QStringLiteral("Ready - waiting for connections (ID 123 456 789)"));
}

// The reconnect countdown rewrites the status line every second; a text set
// by the user's action or a viewer report stays until it has been shown for
// five seconds, then the countdown goes on.
TEST_F(MainWindowTest, CountdownWaitsUntilOtherStatusTextsHaveBeenRead) {
  // Time is frozen and moved only by the test, so the five-second hold can be checked to the
  // millisecond.
  auto now = std::chrono::steady_clock::now();
  window_->SetClockForTesting([&now] { return now; });
  auto tick = [&](int secondsLeft) {
    now += std::chrono::seconds(1);
    window_->SetCountdownStatus("Offline - retrying in " + std::to_string(secondsLeft) + " s", false);
    return window_->StatusText().toStdString();
  };
  // Each case sets a text at time T; ticks at T+1 through T+4 leave it on screen, T+4.999 still
  // does, and at T+5 the countdown replaces it.
  window_->SetStatus("Ready - session with 123 456 789 ended");
  window_->SetCountdownStatus("Offline - retrying in 24 s", true);  // the close's own text: at once
  EXPECT_EQ(window_->StatusText().toStdString(), "Offline - retrying in 24 s");
  EXPECT_EQ(tick(23), "Offline - retrying in 23 s");

  struct Case {
    const char* text;
  } cases[] = {{"Partner ID must be 9 digits"}, {"ID copied"}, {"Outgoing to 123 456 789: contacting partner"},
               {"Ready - outgoing session failed: server refused or unreachable"}};
  // `left` follows the countdown: after the first case's four ticks it is 18, so the line shows
  // "retrying in 18 s", then 17, and two more are taken off.
  int left = 22;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    window_->SetStatus(c.text);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(tick(left--), c.text);
    now += std::chrono::milliseconds(999);  // 4.999 s shown
    window_->SetCountdownStatus("Offline - retrying in 99 s", false);
    EXPECT_EQ(window_->StatusText().toStdString(), c.text);
    now += std::chrono::milliseconds(1);
    window_->SetCountdownStatus("Offline - retrying in " + std::to_string(left) + " s", false);
    EXPECT_EQ(window_->StatusText().toStdString(), "Offline - retrying in " + std::to_string(left) + " s");
    EXPECT_EQ(tick(left - 1), "Offline - retrying in " + std::to_string(left - 1) + " s");
    left -= 2;
  }
  // The same text set again is held afresh (the user pressed Copy twice).
  window_->SetStatus("ID copied");
  now += std::chrono::seconds(4);
  // Setting the same text again restarts its hold, so one second later, five seconds after the
  // first set, it is still shown.
  window_->SetStatus("ID copied");
  EXPECT_EQ(tick(3), "ID copied");
}

TEST_F(MainWindowTest, StatusShowsOutsideTextLiterally) {
  // A server's error text ends up on the status line; markup in it is text.
  const QString text = QStringLiteral("Server: <b>bold</b> <img src=\"/etc/passwd\">");
  window_->SetStatus(text.toStdString());
  auto* status = Child<QLabel>("statusLine");
  EXPECT_EQ(status->text(), text);
  // If the label rendered the markup, the tags would disappear and the text would be narrower than
  // its plain advance; this requires at least the full plain width.
  EXPECT_GE(status->sizeHint().width(), QFontMetrics(status->font()).horizontalAdvance(text));
}

TEST_F(MainWindowTest, CallsForAWindowThatIsGoneAreDropped) {
  bool ran = false;
  // A window exists, so the call is accepted for the event loop.
  EXPECT_TRUE(PostToMainWindow([&ran](KVXMain&) { ran = true; }));
  window_.reset();
  // The window is destroyed before the queued call could run; processing events must then drop it
  // instead of running it against the destroyed window.
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(PostToMainWindow([&ran](KVXMain&) { ran = true; }));
  SetStatus("nobody listens");  // must not crash without a window
  EXPECT_EQ(CurrentMainWindow(), nullptr);
}

TEST(SavedPosition, UsedOnlyWhenAScreenHoldsTheProbePoint) {
  const QList<QRect> screens = {QRect(0, 0, 1920, 1080), QRect(-1280, 0, 1280, 1024)};
  struct Case {
    int x, y;
    bool want;
  };
  // The comments give probe points 40 to the right of and 20 below x and y; the position is usable
  // only if some screen contains that probe.
  const Case cases[] = {
      {INT_MIN, 100, false},   // never placed
      {100, 100, true},
      {-1300, 10, true},       // probe (-1260, 30) on the left screen
      {1890, 500, false},      // probe (1930, 520) right of every screen
      {-1400, 10, false},      // probe left of every screen
      {100, 1070, false},      // probe below
      {INT_MAX, 0, false},     // must not overflow
      {0, INT_MAX, false},
  };
  for (const Case& c : cases) EXPECT_EQ(SavedPositionUsable(c.x, c.y, screens), c.want) << c.x << "," << c.y;
}

}  // namespace
}  // namespace morvanta
