/*
 * Shows a modal, always-on-top dialog asking whether to accept an incoming connection, with a
 * file-access check box, Accept and Deny buttons and a single-shot deny timer. Every way out (the
 * buttons, Escape, closing the window, the timer, ClosePrompt) goes through Finish, where the
 * first answer wins and ends the dialog. AskIncomingConnection runs the dialog in a nested event
 * loop and tracks it in a guarded global pointer. That way at most one prompt exists, and
 * IsPromptOpen and ClosePrompt can reach it from elsewhere on the UI thread.
 */
#include "app/ui/prompt.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "app/ui/app_icon.h"
#include "app/ui/theme.h"
#include "app/ui/window_class.h"
#include "core/peer_id.h"

namespace morvanta {
namespace {

// Guarded pointer: Qt resets it to null when the dialog is destroyed, also when an owner deletes
// it as its child.
QPointer<KVXAsk> g_prompt;

}  // namespace


KVXAsk::KVXAsk(const QString& text, std::chrono::milliseconds timeout, QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                         Qt::WindowStaysOnTopHint) {
  SetWindowClass(this, kPromptWindowClass);
  setWindowTitle(QStringLiteral("Morvanta Remote - incoming connection"));
  setWindowIcon(AppIcon());
  setModal(true);
  // With an owner, only that window is blocked; without one, every window of the application is.
  setWindowModality(owner != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
  const double s = DpiScale(QGuiApplication::primaryScreen());
  setFixedSize(Scaled(420, s), Scaled(200, s));
  const ThemeFonts& fonts = Fonts();
  auto place = [s](QWidget* w, int x, int y, int width, int height, const QFont& font) {
    w->setGeometry(Scaled(x, s), Scaled(y, s), Scaled(width, s), Scaled(height, s));
    w->setFont(font);
  };

  auto* message = new QLabel(text, this);
  message->setObjectName(QStringLiteral("message"));
  // Plain text: any markup in the caller's message is shown literally rather than rendered.
  message->setTextFormat(Qt::PlainText);
  message->setWordWrap(true);
  message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  place(message, 20, 18, 380, 80, fonts.ui);

  files_ = new QCheckBox(QStringLiteral("Allow file transfer and browsing this PC's files"), this);
  files_->setObjectName(QStringLiteral("filesBox"));
  files_->setChecked(true);
  place(files_, 20, 104, 390, 24, fonts.ui);

  accept_ = new QPushButton(QStringLiteral("Accept"), this);
  accept_->setObjectName(QStringLiteral("acceptButton"));
  place(accept_, 196, 148, 100, 32, fonts.button);
  connect(accept_, &QPushButton::clicked, this, [this] { Finish(Answer::Accept, true); });

  deny_ = new QPushButton(QStringLiteral("Deny"), this);
  deny_->setObjectName(QStringLiteral("denyButton"));
  // Deny is the default button and also gets the focus at the end, so Enter or a stray key press
  // denies rather than accepts.
  deny_->setDefault(true);
  place(deny_, 304, 148, 100, 32, fonts.button);
  connect(deny_, &QPushButton::clicked, this, [this] { Finish(Answer::Deny, true); });

  setTabOrder(files_, accept_);
  setTabOrder(accept_, deny_);

  timeout_ = new QTimer(this);
  timeout_->setSingleShot(true);
  // With the kPromptTimeout default this is 30000 ms; when it fires, the answer is Deny with
  // fromButton false, so the check box is not reported.
  timeout_->setInterval(static_cast<int>(timeout.count()));
  connect(timeout_, &QTimer::timeout, this, [this] { Finish(Answer::Deny, false); });
  timeout_->start();

  ApplyTheme(this);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    // Centres on the primary screen: on a 1920x1080 screen at the origin with a 420x200 dialog, x
    // = (1920-420)/2 = 750 and y = (1080-200)/2 = 440.
    move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
  }
  deny_->setFocus();
}

void KVXAsk::Finish(Answer answer, bool fromButton) {
  // The first answer wins; a timer shot, Escape or close event that comes after a click changes
  // nothing.
  if (answer_ != Answer::NoAnswer) return;
  answer_ = answer;
  buttonClicked_ = fromButton;
  // The box counts only for a button click, Accept or Deny; every other way out leaves
  // filesChecked_ false.
  filesChecked_ = fromButton && files_->isChecked();
  timeout_->stop();
  done(answer == Answer::Accept ? QDialog::Accepted : QDialog::Rejected);
}

void KVXAsk::Deny() { Finish(Answer::Deny, false); }

void KVXAsk::reject() { Finish(Answer::Deny, false); }

void KVXAsk::closeEvent(QCloseEvent* event) {
  Finish(Answer::Deny, false);
  event->accept();
}

bool AskIncomingConnection(QWidget* owner, std::string_view text, std::atomic<bool>& filesAllowed,
                           std::chrono::milliseconds timeout) {
  if (!g_prompt.isNull()) return false;
  // On the heap: the owner may be destroyed while the nested loop runs, and it
  // takes its children with it.
  QPointer<KVXAsk> prompt =
      new KVXAsk(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), timeout, owner);
  g_prompt = prompt;
  prompt->show();
  prompt->raise();
  prompt->activateWindow();
  // The nested loop returns once Finish calls done(), or after the dialog was destroyed together
  // with its owner.
  prompt->exec();
  // Destroyed during exec because the owner went away: nothing may be read from it, and the result
  // is a refusal.
  if (prompt.isNull()) return false;
  g_prompt = nullptr;
  const bool accepted = prompt->answer() == KVXAsk::Answer::Accept;
  // Only a click reports the box, so a time-out or a closed window keeps the caller's previous
  // filesAllowed.
  if (prompt->buttonClicked()) filesAllowed = prompt->filesChecked();
  delete prompt.data();
  if (owner != nullptr) {
    owner->raise();
    owner->activateWindow();
  }
  return accepted;
}

bool IsPromptOpen() { return !g_prompt.isNull(); }

void ClosePrompt() {
  if (!g_prompt.isNull()) g_prompt->Deny();
}

}  // namespace morvanta
