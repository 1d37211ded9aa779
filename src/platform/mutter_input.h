#pragma once
// The partner's input as calls on the GNOME compositor's remote-desktop
// session (org.gnome.Mutter.RemoteDesktop.Session), worked out without a bus
// so the mapping is testable: keys by evdev code from the shared scan-code
// table, absolute moves onto the recorded stream of the streamed monitor,
// buttons by evdev button code, wheels in whole notches with the remainder
// carried (as the X11 injector does, through the same WheelNotches).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input/input_event.h"
#include "platform/input_injector.h"
#include "platform/screen_capture.h"

namespace morvanta {

// linux/input-event-codes.h
inline constexpr uint32_t kEvdevButtonLeft = 0x110;    // BTN_LEFT
inline constexpr uint32_t kEvdevButtonRight = 0x111;   // BTN_RIGHT
inline constexpr uint32_t kEvdevButtonMiddle = 0x112;  // BTN_MIDDLE

// NotifyPointerAxisDiscrete's axis.
inline constexpr uint32_t kMutterAxisVertical = 0;
inline constexpr uint32_t kMutterAxisHorizontal = 1;

// One method call on the remote-desktop session.
struct MutterInputCall {
  enum class Method {
    KeyboardKeycode,        // (u keycode, b pressed)
    PointerButton,          // (i button, b pressed)
    PointerMotionAbsolute,  // (s stream, d x, d y)
    PointerAxisDiscrete,    // (u axis, i steps)
  };
  Method method = Method::KeyboardKeycode;
  uint32_t code = 0;  // the keycode or the button
  bool pressed = false;
  std::string stream;  // the screen-cast stream's object path
  double x = 0;        // in the stream's pixels, from its left-top corner
  double y = 0;
  uint32_t axis = kMutterAxisVertical;
  int32_t steps = 0;  // positive: down, or to the right (the compositor's sense)
  bool operator==(const MutterInputCall&) const = default;
};

// The stream pointer moves are placed on, and the monitor it records, in
// desktop coordinates.
struct MutterPointerTarget {
  std::string stream;
  PixelRect monitor;
  // The stream's pixels per desktop pixel: the stream always has the
  // monitor's physical pixels (and the compositor places moves in them),
  // while a logical layout gives desktop pixels divided by the scale.
  double streamScale = 1;
};

// The calls of one session; it keeps the wheels' carried remainders.
class MutterInputMapper {
 public:
  // What the InputInjector interface hands over (the host tracks held keys
  // and buttons above it, so releases at the session's end come the same
  // way). Nothing for a key the table does not name or a target without a
  // stream or a monitor.
  std::optional<MutterInputCall> Key(ScanKey key, bool pressed) const;
  static MutterInputCall Button(PointerButton button, bool pressed);
  // Nothing until a whole notch has added up.
  std::optional<MutterInputCall> Wheel(int32_t delta, bool horizontal);
  // A desktop pixel onto the target's stream; pixels off the streamed monitor
  // go to its nearest edge (the compositor refuses positions off the stream).
  static std::optional<MutterInputCall> Move(int32_t x, int32_t y, const MutterPointerTarget& target);
  void ResetWheel();

  // A whole 13-byte event: a move's a, b (0 … 65535) span the target
  // monitor's pixels, its left-top to its right-bottom one. Events the host
  // drops (unknown types, buttons above 2, unnamed keys) give no call.
  std::vector<MutterInputCall> Map(const InputEvent& event, const MutterPointerTarget& target);

 private:
  WheelNotches vertical_;
  WheelNotches horizontal_;
};

}  // namespace morvanta
