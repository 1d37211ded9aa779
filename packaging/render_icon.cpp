// Writes the application icon, as the app draws it, into PNG files for the
// hicolor icon theme: render-icon OUTPUT_DIR SIZE... creates
// OUTPUT_DIR/SIZExSIZE/apps/morvanta-remote.png for each size.
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <cstdio>

#include "app/ui/app_icon.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: render-icon OUTPUT_DIR SIZE...\n");
    return 2;
  }
  // Drawing needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QString root = QString::fromLocal8Bit(argv[1]);
  for (int i = 2; i < argc; ++i) {
    bool ok = false;
    const int size = QString::fromLocal8Bit(argv[i]).toInt(&ok);
    if (!ok || size <= 0 || size > 1024) {
      std::fprintf(stderr, "render-icon: bad size %s\n", argv[i]);
      return 2;
    }
    const QString dir = root + QStringLiteral("/%1x%1/apps").arg(size);
    if (!QDir().mkpath(dir) || !morvanta::AppIconPixmap(size).save(dir + QStringLiteral("/morvanta-remote.png"))) {
      std::fprintf(stderr, "render-icon: cannot write %s\n", qPrintable(dir));
      return 1;
    }
  }
  return 0;
}
