// How long the UI thread spends reading an image that another X client (xclip)
// holds on the clipboard: 2000 × 2000 pixels, a 16,000,040-byte DIB, as a
// well-compressing and as an incompressible PNG. Prints figures; starts its
// own Xvfb.
#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

#include "../../tests/clipboard/xvfb_display.h"
#include "clipboard/clip_sync.h"
#include "platform/clipboard.h"

namespace {

using morvanta::ClipboardContent;

void PumpFor(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

QImage Picture(bool noise) {
  QImage image(2000, 2000, QImage::Format_RGB32);
  auto* rng = QRandomGenerator::global();
  for (int y = 0; y < image.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x)
      row[x] = noise ? (0xFF000000u | rng->generate()) : qRgb(x * 255 / 2000, y * 255 / 2000, (x ^ y) & 0xFF);
  }
  return image;
}

void Measure(const char* name, bool noise, const QString& dir) {
  const QString path = dir + "/picture.png";
  Picture(noise).save(path, "PNG");
  QProcess::execute("xclip", {"-selection", "clipboard", "-t", "image/png", "-i", path});
  PumpFor(300);
  auto clipboard = morvanta::CreateClipboard();
  const qint64 pngSize = QFileInfo(path).size();

  // The whole Read as OnLocalClipboardChanged does it, three times.
  for (int run = 0; run < 3; ++run) {
    QElapsedTimer t;
    t.start();
    ClipboardContent c = clipboard->Read(morvanta::kMaxClipPayload);
    const qint64 total = t.elapsed();
    t.restart();
    const std::vector<uint8_t> dib = c.makeDib ? c.makeDib() : c.dib;
    const qint64 convert = t.elapsed();
    // Its parts: the transfer of the PNG alone, and the decoding.
    t.restart();
    const QByteArray png = QGuiApplication::clipboard()->mimeData()->data("image/png");
    const qint64 transfer = t.elapsed();
    t.restart();
    const QImage decoded = QImage::fromData(png, "PNG");
    const qint64 decode = t.elapsed();
    std::printf("%-14s png %9lld bytes  dib %9zu bytes  UI thread %5lld ms, sender thread %5lld ms  (transfer %4lld ms, png decode %4lld ms)%s\n",
                name, static_cast<long long>(pngSize), dib.size(), static_cast<long long>(total), static_cast<long long>(convert),
                static_cast<long long>(transfer), static_cast<long long>(decode),
                c.kind == ClipboardContent::Kind::Image && !decoded.isNull() ? "" : "  FAILED");
  }
}

}  // namespace

int main() {
  morvanta::testing::XvfbDisplay display;
  if (display.Name().empty()) {
    std::puts("Xvfb did not start");
    return 1;
  }
  qputenv("DISPLAY", display.Name().c_str());
  qputenv("QT_QPA_PLATFORM", "xcb");
  int argc = 1;
  char name[] = "clipboard_read_bench";
  char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  QTemporaryDir dir;
  Measure("gradient", false, dir.path());
  Measure("noise", true, dir.path());
  return 0;
}
