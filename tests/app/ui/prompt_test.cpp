/*
 * Checks the incoming-connection prompt, a modal dialog that `AskIncomingConnection` shows and
 * blocks on until it is answered. Because the call does not return while the dialog is open, each
 * test queues its actions with `WhenOpen`, which run inside the prompt's own event loop. The
 * `filesAllowed_` flag is passed in and is written from the check box only on Accept or Deny;
 * time-outs, closing, Escape, `ClosePrompt` and a destroyed owner all deny and leave it as it was.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "app/ui/main_window.h"
#include "app/ui/prompt.h"

namespace morvanta {
namespace {

using namespace std::chrono_literals;

// Finds the prompt by its object name among visible top-level widgets, so a hidden prompt that has
// not been deleted yet is not returned.
KVXAsk* OpenPrompt() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == QStringLiteral("KVXAsk") && w->isVisible()) return static_cast<KVXAsk*>(w);
  }
  return nullptr;
}

// Runs `act` on the open prompt once the prompt's loop is running.
void WhenOpen(std::function<void(KVXAsk&)> act) {
  // A zero-delay timer fires only once an event loop runs, which here is the loop inside
  // `AskIncomingConnection`; a failing assert ends only this lambda.
  QTimer::singleShot(0, [act = std::move(act)] {
    KVXAsk* prompt = OpenPrompt();
    ASSERT_NE(prompt, nullptr);
    act(*prompt);
  });
}

class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override { owner_ = std::make_unique<KVXMain>(MainWindowCommands{}); }
  std::unique_ptr<KVXMain> owner_;
  // Atomic because the prompt API takes it by reference and writes the check box's value into it.
  std::atomic<bool> filesAllowed_{true};
};

TEST_F(PromptTest, ShowsTheQuestionWithDenyAsDefault) {
  WhenOpen([](KVXAsk& prompt) {
    EXPECT_TRUE(IsPromptOpen());
    EXPECT_EQ(prompt.windowTitle(), QStringLiteral("Morvanta Remote - incoming connection"));
    EXPECT_EQ(prompt.findChild<QLabel*>(QStringLiteral("message"))->text(), QStringLiteral("Partner 1 wants in"));
    auto* files = prompt.findChild<QCheckBox*>(QStringLiteral("filesBox"));
    EXPECT_TRUE(files->isChecked());
    EXPECT_EQ(files->text(), QStringLiteral("Allow file transfer and browsing this PC's files"));
    EXPECT_TRUE(prompt.findChild<QPushButton*>(QStringLiteral("denyButton"))->isDefault());
    EXPECT_EQ(QApplication::activeModalWidget(), &prompt);
    prompt.findChild<QPushButton*>(QStringLiteral("denyButton"))->click();
  });
  EXPECT_FALSE(AskIncomingConnection(owner_.get(), "Partner 1 wants in", filesAllowed_));
  EXPECT_FALSE(IsPromptOpen());
}

TEST_F(PromptTest, ButtonsSetFilesAllowedFromTheCheckBox) {
  struct Case {
    const char* button;
    bool check;
    bool wantAccepted;
  };
  const Case cases[] = {
      {"acceptButton", false, true},
      {"acceptButton", true, true},
      {"denyButton", false, false},
      {"denyButton", true, false},
  };
  for (const Case& c : cases) {
    // The flag starts as the opposite of the box, so the check proves a button wrote the box's
    // value rather than leaving the flag alone.
    filesAllowed_ = !c.check;
    WhenOpen([&c](KVXAsk& prompt) {
      prompt.findChild<QCheckBox*>(QStringLiteral("filesBox"))->setChecked(c.check);
      prompt.findChild<QPushButton*>(QString::fromLatin1(c.button))->click();
    });
    EXPECT_EQ(AskIncomingConnection(owner_.get(), "x", filesAllowed_), c.wantAccepted) << c.button;
    EXPECT_EQ(filesAllowed_.load(), c.check) << c.button;
  }
}

TEST_F(PromptTest, TimeOutClosingAndPartnerLeavingDenyAndKeepFilesAllowed) {
  struct Case {
    const char* what;
    std::function<void(KVXAsk&)> act;
  };
  const Case cases[] = {
      {"time-out", [](KVXAsk&) {}},
      {"partner left", [](KVXAsk&) { ClosePrompt(); }},
      {"window closed", [](KVXAsk& prompt) { prompt.close(); }},
      {"escape", [](KVXAsk& prompt) { prompt.reject(); }},
  };
  for (const Case& c : cases) {
    for (bool before : {true, false}) {
      filesAllowed_ = before;
      WhenOpen([&c](KVXAsk& prompt) {
        prompt.findChild<QCheckBox*>(QStringLiteral("filesBox"))->setChecked(false);
        c.act(prompt);
      });
      // The time-out case relies on the short time-out; the others answer first.
      EXPECT_FALSE(AskIncomingConnection(owner_.get(), "x", filesAllowed_, 50ms)) << c.what;
      EXPECT_EQ(filesAllowed_.load(), before) << c.what;
      EXPECT_FALSE(IsPromptOpen()) << c.what;
    }
  }
}

TEST_F(PromptTest, OnlyOnePromptAtATime) {
  bool nestedResult = true;
  WhenOpen([&](KVXAsk& prompt) {
    // Asked while the first prompt is open, the nested call must return false instead of opening a
    // second dialog.
    nestedResult = AskIncomingConnection(owner_.get(), "second", filesAllowed_);
    prompt.findChild<QPushButton*>(QStringLiteral("acceptButton"))->click();
  });
  EXPECT_TRUE(AskIncomingConnection(owner_.get(), "first", filesAllowed_));
  EXPECT_FALSE(nestedResult);
}

TEST_F(PromptTest, OwnerDestroyedWhileAskingCountsAsDeny) {
  // `owner_.get()` is read before the queued reset runs, so the prompt starts with a live owner
  // that disappears while it waits.
  WhenOpen([this](KVXAsk&) { owner_.reset(); });
  filesAllowed_ = true;
  EXPECT_FALSE(AskIncomingConnection(owner_.get(), "x", filesAllowed_));
  EXPECT_TRUE(filesAllowed_.load());
  EXPECT_FALSE(IsPromptOpen());
}

TEST_F(PromptTest, OtherEventsKeepFlowingWhileThePromptWaits) {
  // A status set from another thread while the prompt is open is shown.
  WhenOpen([this](KVXAsk& prompt) {
    std::thread([] { SetStatus("Partner left before the request was answered"); }).join();
    // Tied to the prompt, the timer is dropped if the prompt is gone first; the 20 ms delay gives
    // the queued status time to arrive before the denial.
    QTimer::singleShot(20, &prompt, [&prompt] { prompt.Deny(); });
  });
  EXPECT_FALSE(AskIncomingConnection(owner_.get(), "x", filesAllowed_));
  EXPECT_EQ(owner_->StatusText(), QStringLiteral("Partner left before the request was answered"));
}

}  // namespace
}  // namespace morvanta
