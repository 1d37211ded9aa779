// Shows the desktop windows with sample data, so they can be looked at and
// photographed without a server:
//   mr-ui-preview main-dark|main-light|prompt|notice|about [milliseconds]
// With a time, the program quits after it; otherwise when the window closes.
#include <QApplication>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/ui/about.h"
#include "app/ui/main_window.h"
#include "app/ui/notice.h"
#include "app/ui/prompt.h"
#include "session/status_text.h"
#include "app/ui/theme.h"

using namespace morvanta;

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const std::string mode = argc > 1 ? argv[1] : "main-dark";
  if (mode != "main-dark" && mode != "main-light" && mode != "prompt" && mode != "notice" && mode != "about") {
    std::fprintf(stderr, "usage: mr-ui-preview main-dark|main-light|prompt|notice|about [milliseconds]\n");
    return 2;
  }
  if (argc > 2) QTimer::singleShot(std::atoi(argv[2]), &app, &QApplication::quit);

  SetDarkTheme(mode != "main-light");
  ApplyTheme(nullptr);
  KVXMain window(MainWindowCommands{});
  window.SetOwnId("418207356");
  window.SetPassword("k7fq2m9x");
  window.SetStatus(ReadyStatus("418207356"));
  window.move(60, 60);
  window.show();

  if (mode == "prompt") {
    auto* prompt = new KVXAsk(QString::fromStdString(IncomingPromptText("734105982")), kPromptTimeout, &window);
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    prompt->show();
  } else if (mode == "notice") {
    window.SetStatus(RejectedPasswordStatus("734105982"));
    ShowNotice(QString::fromStdString(FileReceivedNotice(
                   "734105982", "/home/alex/Downloads/Quarterly planning/2024 budget draft (final, v3).xlsx")),
               &window, std::chrono::hours(1));
  } else if (mode == "about") {
    QTimer::singleShot(0, &window, [&window] { ShowAbout(&window); });
  }
  return app.exec();
}
