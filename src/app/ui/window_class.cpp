#include "app/ui/window_class.h"

#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <memory>

#include "platform/window_class_namer.h"

namespace morvanta {
namespace {

void ApplyNativeClass(QWidget* window, const QByteArray& className) {
  // Only X11 windows carry a class the window manager reads.
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  const WId id = window->internalWinId();
  if (id == 0) return;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr) return;
  static const std::unique_ptr<WindowClassNamer> namer = MakeWindowClassNamer();
  namer->SetWindowClass(x11->display(), static_cast<uint64_t>(id), className.toStdString());
}

// Re-applies the class whenever the widget gets a new native window: Qt sets
// its own WM_CLASS at creation, before the window is mapped.
class WindowClassKeeper final : public QObject {
 public:
  WindowClassKeeper(QWidget* window, QByteArray className)
      : QObject(window), window_(window), className_(std::move(className)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::WinIdChange) ApplyNativeClass(window_, className_);
    return false;
  }

 private:
  QWidget* window_;
  QByteArray className_;
};

}  // namespace

void SetWindowClass(QWidget* window, const char* className) {
  if (window == nullptr) return;
  window->setObjectName(QString::fromLatin1(className));
  auto* keeper = new WindowClassKeeper(window, QByteArray(className));
  window->installEventFilter(keeper);
  ApplyNativeClass(window, QByteArray(className));
}

}  // namespace morvanta
