// Shows the desktop windows with sample data, so they can be looked at and
// photographed without a server:
//   mr-ui-preview main-dark|main-light|prompt|notice|about|files-dark|files-light [milliseconds]
// With a time, the program quits after it; otherwise when the window closes.
// The files window lists a sample folder (made in a temporary home folder and
// removed at the end) on the left and a partner's folder on the right.
#include <QApplication>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/ui/about.h"
#include "app/ui/main_window.h"
#include "app/ui/notice.h"
#include "app/ui/prompt.h"
#include "app/ui/theme.h"
#include "app/ui/window_class.h"
#include "files/files_link.h"
#include "files/files_window.h"
#include "session/status_text.h"

using namespace morvanta;

namespace {

namespace fs = std::filesystem;

// A home folder whose default receive folder holds a few folders and files.
fs::path MakeSampleHome() {
  std::string pattern = (fs::temp_directory_path() / "mr-preview-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return {};
  const fs::path home = fs::path(pattern) / "home" / "alex";
  const fs::path folder = home / "Desktop" / "Morvanta Remote";
  for (const char* dir : {"Holiday photos", "Invoices 2024", "Project notes"}) fs::create_directories(folder / dir);
  const std::pair<const char*, size_t> files[] = {
      {"budget draft (final, v3).xlsx", 48213}, {"meeting notes.txt", 1480}, {"screenshot 2024-05-02.png", 734002},
      {"setup.sh", 212}};
  for (const auto& [name, size] : files) std::ofstream(folder / name) << std::string(size, 'x');
  return home;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const std::string mode = argc > 1 ? argv[1] : "main-dark";
  const bool files = mode == "files-dark" || mode == "files-light";
  if (mode != "main-dark" && mode != "main-light" && mode != "prompt" && mode != "notice" && mode != "about" &&
      !files) {
    std::fprintf(stderr,
                 "usage: mr-ui-preview main-dark|main-light|prompt|notice|about|files-dark|files-light "
                 "[milliseconds]\n");
    return 2;
  }
  if (argc > 2) QTimer::singleShot(std::atoi(argv[2]), &app, &QApplication::quit);

  SetDarkTheme(mode != "main-light" && mode != "files-light");
  ApplyTheme(nullptr);

  if (files) {
    const fs::path home = MakeSampleHome();
    if (home.empty()) return 1;
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");  // the Desktop folder is $HOME/Desktop
    FilesWindowSettings settings;
    settings.targetId = "734105982";
    settings.darkTheme = DarkTheme();
    settings.uiFont = Fonts().ui;
    settings.buttonFont = Fonts().button;
    settings.prepareWindow = [](QWidget* window) {
      SetWindowClass(window, kFilesWindowClass);
      window->setFont(Fonts().ui);
    };
    FilesWindow window(std::make_shared<FilesLink>(FilesLinkPorts{}), std::move(settings));
    window.Open();
    window.OnEvent(Json::parse(R"({"op":"listing","path":"/home/sam/Documents","entries":[
      {"name":"Contracts","dir":true,"size":0},{"name":"Travel","dir":true,"size":0},
      {"name":"annual report.pdf","dir":false,"size":2417664},{"name":"logo.svg","dir":false,"size":8391},
      {"name":"todo.txt","dir":false,"size":97}]})"));
    window.Widget()->move(60, 60);
    const int result = app.exec();
    std::error_code ec;
    fs::remove_all(home.parent_path().parent_path(), ec);
    return result;
  }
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
