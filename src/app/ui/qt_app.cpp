#include "app/ui/qt_app.h"

namespace morvanta {

std::unique_ptr<QApplication> MakeQtApplication(bool quitOnLastWindowClosed) {
  // QApplication keeps references to argc and argv for its whole life.
  static int argc = 1;
  static char name[] = "morvanta-remote";
  static char* argv[] = {name, nullptr};
  // On a Wayland desktop with XWayland the windows are X windows: Wayland
  // lets no client place its window or keep it above the others, and the
  // host's banner needs both (the compositor's window manager grants them to
  // X windows: the top of the monitor, above the user's windows). An explicit
  // QT_QPA_PLATFORM wins.
  const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
                       qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland");
  if (wayland && !qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "xcb");
  }
  auto app = std::make_unique<QApplication>(argc, argv);
  QApplication::setQuitOnLastWindowClosed(quitOnLastWindowClosed);
  return app;
}

}  // namespace morvanta
