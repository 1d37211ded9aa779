/*
 * Turns window input into encoded events on the input queue: each entry point filters and maps its
 * input, then QueueInputEvent checks view-only and the accepting callback before pushing, so
 * nothing is queued while either one blocks.
 */
#include "viewer/input_capture.h"

#include "platform/native_keys.h"

namespace morvanta {

bool InputCapture::QueueInputEvent(InputType type, int32_t a, int32_t b) {
  // An empty accepting callback counts as not accepting.
  if (viewOnly_.load() || !accepting_ || !accepting_()) return false;
  return queue_.Push(EncodeInputEvent(type, a, b));
}

void InputCapture::QueuePointerMove(int32_t x, int32_t y, const DesktopRect& picture) {
  const std::optional<AbsolutePoint> p = NormalisePointer(x, y, picture);
  if (!p || p == lastSentPointer_) return;
  // Remembered only once queued: a position dropped in view-only mode or
  // before verification must still reach the host before the next click.
  if (QueueInputEvent(InputType::Move, p->x, p->y)) lastSentPointer_ = p;
}

void InputCapture::Key(uint32_t nativeKey, bool released) {
  const std::optional<ScanKey> key = ScanKeyForNativeKey(nativeKey);
  if (!key) return;
  // The scan key's extended bit becomes a flag, and only the key's low byte is sent as the key.
  const int32_t flags = ((*key & kScanKeyExtended) ? kKeyExtendedFlag : 0) | (released ? kKeyReleasedFlag : 0);
  QueueInputEvent(InputType::Key, *key & 0xFF, flags);
}

void InputCapture::Button(int32_t button, bool pressed, int32_t x, int32_t y, const DesktopRect& picture) {
  if (button < 0 || button > 2) return;
  QueuePointerMove(x, y, picture);
  QueueInputEvent(InputType::Button, button, pressed ? 1 : 0);
}

void InputCapture::Wheel(int32_t delta, bool horizontal) {
  if (delta == 0) return;
  QueueInputEvent(InputType::Wheel, delta, horizontal ? 1 : 0);
}

}  // namespace morvanta
