// A stand-in for the applications on a host's desktop in the remote-input
// scenarios: a window over the whole screen that prints what it receives, one
// line each, and shows something that changes with every key press.
//
//   text <UTF-8 as hex>             the text of a key press (when it has one)
//   key <X keycode> <down|up>       every key press and release
//   press|release <button> <x> <y>  buttons 1 left, 2 middle, 3 right, at
//                                   screen coordinates
//   wheel <dx> <dy>                 Qt's angle delta
//
// It paints white with a magenta 8 × 8 marker whose top-left corner is at the
// screen position given as the arguments, and a 160 × 160 square at 100, 100
// that turns from black to grey and back with each key press.
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>

#include <cstdio>

namespace {

class Recorder final : public QWidget {
 public:
  Recorder(int markerX, int markerY) : marker_(markerX, markerY) {
    setWindowTitle("input recorder");
    setCursor(Qt::CrossCursor);
    setGeometry(QGuiApplication::primaryScreen()->geometry());
    // Without a window manager nobody gives the focus back after a dialog.
    auto* focus = new QTimer(this);
    connect(focus, &QTimer::timeout, this, [this] {
      if (!isActiveWindow()) activateWindow();
    });
    focus->start(200);
  }

 protected:
  bool event(QEvent* e) override {
    // Tab must arrive as a key, not move the focus.
    if (e->type() == QEvent::KeyPress) {
      keyPressEvent(static_cast<QKeyEvent*>(e));
      return true;
    }
    return QWidget::event(e);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    p.fillRect(QRect(marker_, QSize(8, 8)), QColor(255, 0, 255));
    p.fillRect(QRect(100, 100, 160, 160), presses_ % 2 ? QColor(128, 128, 128) : Qt::black);
  }
  void keyPressEvent(QKeyEvent* e) override {
    if (!e->text().isEmpty()) std::printf("text %s\n", e->text().toUtf8().toHex().constData());
    std::printf("key %u down\n", e->nativeScanCode());
    ++presses_;
    repaint(100, 100, 160, 160);
  }
  void keyReleaseEvent(QKeyEvent* e) override { std::printf("key %u up\n", e->nativeScanCode()); }
  void mousePressEvent(QMouseEvent* e) override { Button("press", e); }
  void mouseReleaseEvent(QMouseEvent* e) override { Button("release", e); }
  void wheelEvent(QWheelEvent* e) override {
    std::printf("wheel %d %d\n", e->angleDelta().x(), e->angleDelta().y());
  }

 private:
  static void Button(const char* what, QMouseEvent* e) {
    const int button = e->button() == Qt::LeftButton ? 1 : e->button() == Qt::MiddleButton ? 2 : 3;
    const QPoint at = e->globalPosition().toPoint();
    std::printf("%s %d %d %d\n", what, button, at.x(), at.y());
  }

  QPoint marker_;
  int presses_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  QApplication app(argc, argv);
  Recorder recorder(argc > 2 ? std::atoi(argv[1]) : 900, argc > 2 ? std::atoi(argv[2]) : 500);
  recorder.show();
  std::printf("ready\n");
  return app.exec();
}
