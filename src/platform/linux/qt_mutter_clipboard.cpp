// The host's clipboard on GNOME Wayland: the remote-desktop session's
// clipboard (a Wayland client that is not focused cannot watch the desktop's
// clipboard). Changes arrive on the bus's thread and reach the handler
// through the UI thread's event loop; images cross as PNG, converted from and
// to packed DIBs here.
#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QObject>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/clipboard_dib.h"
#include "platform/linux/mutter_desktop.h"
#include "platform/linux/qt_dib_image.h"

namespace morvanta {
namespace {

// Text as Wayland and X clients (through XWayland) name it, the UTF-8 ones
// first.
const char* const kTextTypes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"};
// Text larger than the clipboard sync carries is not read.
constexpr size_t kMaxTextBytes = 16u << 20;
// What an encoded image may take, whatever limit the caller asks for.
constexpr uint64_t kMinEncodedBound = 1u << 20;
constexpr uint64_t kMaxEncodedBound = 64u << 20;

bool Offers(const MutterSelection& selection, const std::string& type) {
  return std::find(selection.mimeTypes.begin(), selection.mimeTypes.end(), type) != selection.mimeTypes.end();
}

// What the bus thread and the UI thread share.
struct ClipShared {
  std::mutex mutex;
  std::shared_ptr<MutterSession> session;              // the running session, if any
  std::map<std::string, std::vector<uint8_t>> offer;   // our last content, offered to every new session
  std::atomic<uint64_t> changes{0};
  std::function<void()> handler;                      // UI thread only
  std::unique_ptr<QObject> context;                    // lives on the UI thread
};

class MutterClipboard final : public Clipboard {
 public:
  explicit MutterClipboard(std::shared_ptr<MutterDesktop> desktop)
      : desktop_(std::move(desktop)), shared_(std::make_shared<ClipShared>()) {
    shared_->context = std::make_unique<QObject>();
    std::weak_ptr<ClipShared> weak = shared_;
    desktop_->SetSessionListener([weak](std::shared_ptr<MutterSession> session) {
      if (auto shared = weak.lock()) Attach(shared, std::move(session));
    });
    if (auto current = desktop_->Get().session) Attach(shared_, current);
  }

  ~MutterClipboard() override {
    desktop_->SetSessionListener({});
    std::shared_ptr<MutterSession> session;
    {
      std::lock_guard lock(shared_->mutex);
      session = std::move(shared_->session);
    }
    if (session) session->SetSelectionHandler({});
  }

  void SetChangedHandler(std::function<void()> handler) override { shared_->handler = std::move(handler); }
  uint64_t ChangeCount() const override { return shared_->changes.load(); }

  ClipboardContent Read(uint64_t maxImageBytes) override {
    ClipboardContent content;
    std::shared_ptr<MutterSession> session;
    {
      std::lock_guard lock(shared_->mutex);
      session = shared_->session;
    }
    if (!session || !session->ClipboardEnabled()) {
      content.kind = ClipboardContent::Kind::Unavailable;
      return content;
    }
    const MutterSelection selection = session->Selection();
    if (selection.mimeTypes.empty()) {
      content.kind = ClipboardContent::Kind::Empty;
      return content;
    }
    std::string error;
    for (const char* type : kTextTypes) {
      if (!Offers(selection, type)) continue;
      std::vector<uint8_t> data;
      if (!session->ReadSelection(type, kMaxTextBytes, data, error)) {
        content.kind = ClipboardContent::Kind::Unavailable;
        return content;
      }
      // Windows text ends at its first terminator; so does ours.
      content.text.assign(data.begin(), std::find(data.begin(), data.end(), uint8_t{0}));
      content.kind = ClipboardContent::Kind::Text;
      return content;
    }
    const QList<QByteArray> readable = QImageReader::supportedMimeTypes();
    for (const std::string& type : selection.mimeTypes) {
      if (!readable.contains(QByteArray::fromStdString(type))) continue;
      // The encoded image is read within a bound of its own (a small PNG may
      // be larger than its DIB); its header tells the DIB's size, and one
      // above the limit is refused without decoding it.
      const uint64_t bound = std::clamp<uint64_t>(maxImageBytes, kMinEncodedBound, kMaxEncodedBound);
      std::vector<uint8_t> data;
      if (!session->ReadSelection(type, static_cast<size_t>(bound), data, error)) {
        content.kind = ClipboardContent::Kind::Unavailable;
        return content;
      }
      QByteArray encoded(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
      if (DescribeEncodedImage(std::move(encoded), maxImageBytes, content)) return content;
    }
    content.kind = ClipboardContent::Kind::Empty;
    return content;
  }

  bool WriteText(std::string_view utf8) override {
    std::map<std::string, std::vector<uint8_t>> offer;
    for (const char* type : kTextTypes) offer[type] = std::vector<uint8_t>(utf8.begin(), utf8.end());
    return Write(std::move(offer));
  }

  bool WriteDib(std::span<const uint8_t> dib) override {
    const QImage image = DibToQImage(dib);
    QByteArray png;
    QBuffer buffer(&png);
    if (image.isNull() || !buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) {
      Write({});
      return false;
    }
    return Write({{"image/png", std::vector<uint8_t>(png.begin(), png.end())}});
  }

 private:
  // Counted at once; the session's report of this change is not counted again.
  bool Write(std::map<std::string, std::vector<uint8_t>> offer) {
    std::shared_ptr<MutterSession> session;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->offer = offer;
      session = shared_->session;
    }
    shared_->changes.fetch_add(1);
    // Without a session the content waits for the next one.
    if (!session || !session->ClipboardEnabled()) return true;
    std::string error;
    return session->OfferSelection(std::move(offer), error);
  }

  // On the thread that starts and ends sessions.
  static void Attach(const std::shared_ptr<ClipShared>& shared, std::shared_ptr<MutterSession> session) {
    std::map<std::string, std::vector<uint8_t>> offer;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->session == session) return;
      shared->session = session;
      offer = shared->offer;
    }
    if (!session || !session->ClipboardEnabled()) return;
    std::weak_ptr<ClipShared> weak = shared;
    session->SetSelectionHandler([weak, from = std::weak_ptr<MutterSession>(session)] {
      auto state = weak.lock();
      auto source = from.lock();
      if (!state || !source) return;
      // Our own offer counted when it was written.
      if (source->Selection().sessionIsOwner) return;
      state->changes.fetch_add(1);
      QMetaObject::invokeMethod(
          state->context.get(),
          [weak] {
            if (auto s = weak.lock(); s && s->handler) s->handler();
          },
          Qt::QueuedConnection);
    });
    std::string error;
    if (!offer.empty()) session->OfferSelection(std::move(offer), error);
  }

  std::shared_ptr<MutterDesktop> desktop_;
  std::shared_ptr<ClipShared> shared_;
};

}  // namespace

std::unique_ptr<Clipboard> CreateMutterClipboard(std::shared_ptr<MutterDesktop> desktop) {
  if (!QCoreApplication::instance()) return nullptr;
  return std::make_unique<MutterClipboard>(std::move(desktop));
}

}  // namespace morvanta
