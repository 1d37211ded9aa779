/*
 * Turns partner input into remote-desktop session calls without a bus. Map decodes an InputEvent
 * by type and routes it to Key, Button, Wheel or Move, each filling one MutterInputCall or giving
 * nothing, so Map returns zero or one call. Only Wheel keeps state: the two WheelNotches carry
 * partial deltas between calls until ResetWheel clears them.
 */
#include "platform/mutter_input.h"

#include <algorithm>

#include "input/scan_codes.h"

namespace morvanta {

std::optional<MutterInputCall> MutterInputMapper::Key(ScanKey key, bool pressed) const {
  const std::optional<uint16_t> evdev = EvdevForScanKey(key);
  if (!evdev) return std::nullopt;
  MutterInputCall call;
  call.method = MutterInputCall::Method::KeyboardKeycode;
  call.code = *evdev;
  call.pressed = pressed;
  return call;
}

MutterInputCall MutterInputMapper::Button(PointerButton button, bool pressed) {
  MutterInputCall call;
  call.method = MutterInputCall::Method::PointerButton;
  // Any value other than Left or Right maps to the middle button.
  call.code = button == PointerButton::Left    ? kEvdevButtonLeft
              : button == PointerButton::Right ? kEvdevButtonRight
                                               : kEvdevButtonMiddle;
  call.pressed = pressed;
  return call;
}

std::optional<MutterInputCall> MutterInputMapper::Wheel(int32_t delta, bool horizontal) {
  const int32_t notches = (horizontal ? horizontal_ : vertical_).Add(delta);
  // Deltas short of a whole notch give no call but stay accumulated.
  if (notches == 0) return std::nullopt;
  MutterInputCall call;
  call.method = MutterInputCall::Method::PointerAxisDiscrete;
  call.axis = horizontal ? kMutterAxisHorizontal : kMutterAxisVertical;
  // The partner's positive vertical rotation is away from the user, up: the
  // compositor's negative steps.
  call.steps = horizontal ? notches : -notches;
  return call;
}

std::optional<MutterInputCall> MutterInputMapper::Move(int32_t x, int32_t y, const MutterPointerTarget& target) {
  const PixelRect& m = target.monitor;
  // Without a stream or with an empty monitor rect there is nowhere to place the pointer.
  if (target.stream.empty() || m.Empty()) return std::nullopt;
  MutterInputCall call;
  call.method = MutterInputCall::Method::PointerMotionAbsolute;
  call.stream = target.stream;
  // In 64 bits: a desktop pixel far off the monitor must not overflow.
  const double scale = target.streamScale > 0 ? target.streamScale : 1;
  // E.g. x=2000 on a monitor with left 0 and width 1920 clamps to 1919, then scale 2 gives 3838.
  call.x = static_cast<double>(std::clamp<int64_t>(int64_t{x} - m.left, 0, m.Width() - 1)) * scale;
  call.y = static_cast<double>(std::clamp<int64_t>(int64_t{y} - m.top, 0, m.Height() - 1)) * scale;
  return call;
}

void MutterInputMapper::ResetWheel() {
  vertical_.Reset();
  horizontal_.Reset();
}

std::vector<MutterInputCall> MutterInputMapper::Map(const InputEvent& event, const MutterPointerTarget& target) {
  std::optional<MutterInputCall> call;
  switch (static_cast<InputType>(event.type)) {
    case InputType::Move: {
      const PixelRect& m = target.monitor;
      const int32_t a = std::clamp(event.a, 0, kPointerMax);
      const int32_t b = std::clamp(event.b, 0, kPointerMax);
      // The a, b range spans the monitor's own pixels, offset by its left-top into desktop
      // coordinates that Move turns back into stream ones.
      call = Move(m.left + AbsoluteToPixel(a, 0, m.Width()), m.top + AbsoluteToPixel(b, 0, m.Height()), target);
      break;
    }
    case InputType::Button:
      // Button indices outside 0 to 2 are dropped.
      if (event.a >= 0 && event.a <= 2) call = Button(static_cast<PointerButton>(event.a), event.b != 0);
      break;
    case InputType::Wheel:
      call = Wheel(event.a, event.b != 0);
      break;
    case InputType::Key:
      call = Key(ScanKeyOfEvent(event.a, event.b), (event.b & kKeyReleasedFlag) == 0);
      break;
  }
  if (!call) return {};
  return {std::move(*call)};
}

}  // namespace morvanta
