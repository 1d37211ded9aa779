#include "app/error_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <memory>

#include "core/product.h"
#include "platform/display.h"

namespace morvanta {

void ShowStartupErrorBox(const std::string& text) {
  if (!DisplayAvailable()) return;
  // Qt allows one application object per process: the app run has made it
  // by the time registration fails; an unknown option comes before any.
  // Qt gets only a program name: our own arguments must not reach its option parser.
  static int argc = 1;
  static char name[] = "morvanta-remote";
  static char* argv[] = {name, nullptr};
  std::unique_ptr<QApplication> own;
  if (!QApplication::instance()) own = std::make_unique<QApplication>(argc, argv);
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kProductName), QString::fromUtf8(text.c_str()),
                  QMessageBox::Ok);
  box.exec();
}

}  // namespace morvanta
