#include "app/error_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include "core/product.h"
#include "platform/display.h"

namespace morvanta {

void ShowStartupErrorBox(const std::string& text) {
  if (!DisplayAvailable()) return;
  // Qt gets only a program name: our own arguments must not reach its option parser.
  char name[] = "morvanta-remote";
  char* argv[] = {name, nullptr};
  int argc = 1;
  QApplication app(argc, argv);
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kProductName), QString::fromUtf8(text.c_str()),
                  QMessageBox::Ok);
  box.exec();
}

}  // namespace morvanta
