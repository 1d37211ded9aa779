#include "app/ui/qt_app.h"

namespace morvanta {

std::unique_ptr<QApplication> MakeQtApplication(bool quitOnLastWindowClosed) {
  // QApplication keeps references to argc and argv for its whole life.
  static int argc = 1;
  static char name[] = "morvanta-remote";
  static char* argv[] = {name, nullptr};
  auto app = std::make_unique<QApplication>(argc, argv);
  QApplication::setQuitOnLastWindowClosed(quitOnLastWindowClosed);
  return app;
}

}  // namespace morvanta
