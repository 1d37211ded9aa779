// The clipboard on Qt's QClipboard, CLIPBOARD selection (never PRIMARY, which
// follows every mouse selection on X11). Images cross as QImage and are
// converted from and to packed DIBs here.
#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QMimeData>
#include <QObject>

#include <atomic>
#include <memory>

#include "platform/clipboard.h"
#include "platform/clipboard_dib.h"
#include "platform/linux/qt_dib_image.h"

namespace morvanta {
namespace {

class QtClipboard final : public Clipboard {
 public:
  explicit QtClipboard(QClipboard* clipboard) : clipboard_(clipboard), context_(std::make_unique<QObject>()) {
    // Counted at once (Qt reports this process's own writes from inside
    // setMimeData), reported to the handler later through the event loop.
    QObject::connect(clipboard_, &QClipboard::changed, context_.get(), [this](QClipboard::Mode mode) {
      if (mode != QClipboard::Clipboard) return;
      changes_.fetch_add(1);
      QMetaObject::invokeMethod(
          context_.get(),
          [this] {
            if (handler_) handler_();
          },
          Qt::QueuedConnection);
    });
  }

  void SetChangedHandler(std::function<void()> handler) override { handler_ = std::move(handler); }

  uint64_t ChangeCount() const override { return changes_.load(); }

  ClipboardContent Read(uint64_t maxImageBytes) override {
    ClipboardContent content;
    const QMimeData* data = clipboard_->mimeData(QClipboard::Clipboard);
    if (!data) {  // a cleared clipboard
      content.kind = ClipboardContent::Kind::Empty;
      return content;
    }
    if (data->hasText()) {
      QString text = data->text();
      // Windows text ends at its first terminator; so does ours.
      const qsizetype nul = text.indexOf(QChar(u'\0'));
      if (nul >= 0) text.truncate(nul);
      const QByteArray utf8 = text.toUtf8();
      content.kind = ClipboardContent::Kind::Text;
      content.text.assign(utf8.constData(), static_cast<size_t>(utf8.size()));
      return content;
    }
    if (data->hasImage()) {
      ReadImage(*data, maxImageBytes, content);
      return content;
    }
    content.kind = ClipboardContent::Kind::Empty;
    return content;
  }

  bool WriteText(std::string_view utf8) override {
    auto data = std::make_unique<QMimeData>();
    data->setText(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
    clipboard_->setMimeData(data.release(), QClipboard::Clipboard);  // the clipboard owns it now
    return true;
  }

  bool WriteDib(std::span<const uint8_t> dib) override {
    const QImage image = DibToQImage(dib);
    if (image.isNull()) {
      clipboard_->clear(QClipboard::Clipboard);
      return false;
    }
    auto data = std::make_unique<QMimeData>();
    data->setImageData(image);
    clipboard_->setMimeData(data.release(), QClipboard::Clipboard);
    return true;
  }

 private:
  // An image from another program arrives encoded; our own image is a
  // QImage already.
  void ReadImage(const QMimeData& data, uint64_t maxImageBytes, ClipboardContent& content) {
    content.kind = ClipboardContent::Kind::Empty;
    if (!clipboard_->ownsClipboard()) {
      const QStringList readable = ReadableImageTypes();
      for (const QString& type : data.formats()) {
        if (!readable.contains(type)) continue;
        if (DescribeEncodedImage(data.data(type), maxImageBytes, content)) return;
      }
    }
    const QImage image = qvariant_cast<QImage>(data.imageData());
    if (image.isNull()) return;
    content.kind = ClipboardContent::Kind::Image;
    content.imageSize = EncodedDibSize(image.width(), image.height());
    if (content.imageSize > maxImageBytes) {
      content.kind = ClipboardContent::Kind::ImageTooLarge;
      return;
    }
    content.makeDib = [image] { return QImageToDib(image); };
  }

  static QStringList ReadableImageTypes() {
    QStringList types;
    for (const QByteArray& t : QImageReader::supportedMimeTypes()) types << QString::fromLatin1(t);
    return types;
  }

  QClipboard* clipboard_;
  std::function<void()> handler_;
  std::atomic<uint64_t> changes_{0};
  // Declared last, destroyed first: no queued report reaches a dead object.
  std::unique_ptr<QObject> context_;
};

}  // namespace

std::unique_ptr<Clipboard> CreateClipboard() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return nullptr;
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return nullptr;
  return std::make_unique<QtClipboard>(clipboard);
}

}  // namespace morvanta
