/*
 * Builds and shows the About box. AboutText fills a fixed template with the product name, version
 * and web site. ShowAbout shows that text in a modal Yes/No message box, and Yes opens the same
 * site in the browser.
 */
#include "app/ui/about.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>

#include "app/ui/app_icon.h"
#include "core/product.h"

namespace morvanta {

QString AboutText() {
  return QStringLiteral("%1 %2\n%1 - part of Morvanta Tools\n\n"
                        "End-to-end encrypted (DTLS); the password never leaves your PC.\n\n%3\n\nOpen the website?")
      .arg(QString::fromUtf8(kProductName), QString::fromUtf8(kProductVersion), QString::fromUtf8(kWebSiteBaseUrl));
}

void ShowAbout(QWidget* owner) {
  QMessageBox box(QMessageBox::Information, QStringLiteral("About Morvanta Remote"), AboutText(),
                  QMessageBox::Yes | QMessageBox::No, owner);
  box.setWindowIcon(AppIcon());
  // Plain text, so the name, version and URL are never read as rich-text markup.
  box.setTextFormat(Qt::PlainText);
  if (box.exec() == QMessageBox::Yes) QDesktopServices::openUrl(QUrl(QString::fromUtf8(kWebSiteBaseUrl)));
}

}  // namespace morvanta
