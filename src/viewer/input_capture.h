#pragma once
// The viewer's input capture: what the window's keyboard and mouse events
// become on the input channel. The window (UI thread) calls it with client
// coordinates and native key codes; it encodes events into the input queue,
// which the input thread sends. Nothing is queued in view-only mode, before
// the partner is verified or while the input channel is not open.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "input/input_event.h"
#include "viewer/input_queue.h"

namespace morvanta {

class InputCapture {
 public:
  // `accepting`: the peer is verified and the input channel exists and is
  // open. `queue` and `viewOnly` outlive this object.
  InputCapture(InputQueue& queue, const std::atomic<bool>& viewOnly, std::function<bool()> accepting)
      : queue_(queue), viewOnly_(viewOnly), accepting_(std::move(accepting)) {}

  // Encodes and queues one event (see InputQueue::Push for a full queue).
  // False when nothing was queued.
  bool QueueInputEvent(InputType type, int32_t a, int32_t b);
  // A pointer position in client coordinates, normalised against the
  // rectangle the picture was painted in; queued only when it changed.
  void QueuePointerMove(int32_t x, int32_t y, const DesktopRect& picture);
  // A key by the native key code of the window system (platform/native_keys:
  // on X11 the X keycode); keys the key table does not know are dropped.
  // Auto-repeated presses are sent as presses.
  void Key(uint32_t nativeKey, bool released);
  // A button (0 left, 1 right, 2 middle) pressed or released at a client
  // position: the pointer goes there first.
  void Button(int32_t button, bool pressed, int32_t x, int32_t y, const DesktopRect& picture);
  // Rotation in 120ths of a notch, positive away from the user or right.
  void Wheel(int32_t delta, bool horizontal);

  std::optional<AbsolutePoint> LastSentPointer() const { return lastSentPointer_; }

 private:
  InputQueue& queue_;
  const std::atomic<bool>& viewOnly_;
  std::function<bool()> accepting_;
  std::optional<AbsolutePoint> lastSentPointer_;
};

}  // namespace morvanta
