#pragma once
// The desktop's clipboard as the clipboard sync sees it: text in UTF-8 and
// images as packed device-independent bitmaps (platform/clipboard_dib.h),
// plus a counter of clipboard changes that plays the part of a clipboard
// sequence number. Used on the UI thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta {

struct ClipboardContent {
  enum class Kind {
    Unavailable,    // the clipboard could not be read (busy, owner gone)
    Empty,          // neither text nor an image
    Text,           // `text` holds it, in UTF-8, cut at the first NUL
    Image,          // `dib` holds it, or `makeDib` makes it
    ImageTooLarge,  // an image whose DIB would be `imageSize` bytes, above the limit asked for
  };
  Kind kind = Kind::Empty;
  std::string text;
  std::vector<uint8_t> dib;
  // The size of the image's DIB (known before it is made).
  uint64_t imageSize = 0;
  // Where converting the image is slow (decoding another program's PNG), the
  // DIB is made by this instead, on any thread but the UI thread, once.
  std::function<std::vector<uint8_t>()> makeDib;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // Called on the UI thread after every change of the clipboard, by this
  // process or another one; never from inside a Write call, so that the
  // writer can record ChangeCount() first.
  virtual void SetChangedHandler(std::function<void()> handler) = 0;

  // Counts the clipboard's changes seen by this process. A write of this
  // process has already counted when the Write call returns.
  virtual uint64_t ChangeCount() const = 0;

  // Text when there is any, otherwise an image (not converted when its DIB
  // would be larger than `maxImageBytes`). Reading another program's content
  // waits for it (on X11 with a time-out); decoding is left to `makeDib`.
  virtual ClipboardContent Read(uint64_t maxImageBytes) = 0;

  // Replace the clipboard's content. False when it could not be written (for
  // an image: bytes that do not decode); the clipboard is then empty.
  virtual bool WriteText(std::string_view utf8) = 0;
  virtual bool WriteDib(std::span<const uint8_t> dib) = 0;
};

// The desktop's clipboard (on X11 the CLIPBOARD selection, not PRIMARY);
// nullptr when there is none (no GUI application running).
std::unique_ptr<Clipboard> CreateClipboard();

}  // namespace morvanta
