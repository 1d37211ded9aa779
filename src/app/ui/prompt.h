#pragma once
// The incoming-connection prompt (KVXAsk): asks the local user whether a
// partner who has proven the password may control this PC, and whether that
// partner may also use file transfer.
#include <QDialog>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "session/status_text.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTimer;

namespace morvanta {

// Unanswered prompts are denied after this time.
inline constexpr std::chrono::milliseconds kPromptTimeout{30000};


class KVXAsk final : public QDialog {
  Q_OBJECT

 public:
  // The answers keep the classic message-box numbers.
  enum class Answer : int { NoAnswer = 0, Accept = 6, Deny = 7 };

  KVXAsk(const QString& text, std::chrono::milliseconds timeout, QWidget* owner);

  Answer answer() const { return answer_; }
  // The check box as it was when Accept or Deny was clicked; false otherwise.
  bool buttonClicked() const { return buttonClicked_; }
  bool filesChecked() const { return filesChecked_; }

  // Closes the prompt as denied (the partner left, or the window was closed).
  void Deny();
  // Escape: denied as well.
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void Finish(Answer answer, bool fromButton);

  QCheckBox* files_ = nullptr;
  QPushButton* accept_ = nullptr;
  QPushButton* deny_ = nullptr;
  QTimer* timeout_ = nullptr;
  Answer answer_ = Answer::NoAnswer;
  bool buttonClicked_ = false;
  bool filesChecked_ = false;
};

// Shows the prompt modally over `owner` (the main window; its input is blocked
// while the rest of the UI thread's events go on) and returns true only when
// the user clicked Accept. When the user clicked Accept or Deny,
// `filesAllowed` becomes the state of the check box; a time-out or a closed
// prompt leaves it unchanged (the answer is then Deny). UI thread only; at
// most one prompt at a time (a second call while one is open returns false).
bool AskIncomingConnection(QWidget* owner, std::string_view text, std::atomic<bool>& filesAllowed,
                           std::chrono::milliseconds timeout = kPromptTimeout);

// Whether a prompt is open now. UI thread only.
bool IsPromptOpen();
// Closes an open prompt as denied, e.g. when the partner left. UI thread only.
void ClosePrompt();

}  // namespace morvanta
