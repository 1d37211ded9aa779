#pragma once
// Injects keyboard and mouse input into the desktop as if it came from local
// hardware. One injector per app process, used by one thread at a time (the
// host serialises its calls under its input lock).
#include <cstdint>
#include <memory>
#include <string>

#include "input/input_event.h"

namespace morvanta {

enum class PointerButton { Left, Right, Middle };

struct DesktopGeometry {
  // The whole desktop (on X11 the screen, which spans every monitor).
  DesktopRect virtualDesktop;
  // The primary monitor's size, at 0, 0.
  DesktopRect primarySize;
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;

  virtual DesktopGeometry Geometry() = 0;
  // Moves the pointer to a desktop pixel.
  virtual void MovePointer(int32_t x, int32_t y) = 0;
  virtual void Button(PointerButton button, bool pressed) = 0;
  // A wheel rotation in 120ths of a notch (positive: away from the user, or
  // to the right).
  virtual void Wheel(int32_t delta, bool horizontal) = 0;
  // A key by its set-1 scan code and extended flag; keys the platform cannot
  // name are dropped.
  virtual void Key(ScanKey key, bool pressed) = 0;
  // A new session starts from whole notches again.
  virtual void ResetWheel() = 0;
};

// Turns wheel rotations into notches for a platform that can only click: one
// notch per 120 units, the remainder carried to the next rotation of the same
// wheel, so a high-resolution wheel's small steps add up.
class WheelNotches {
 public:
  // Whole notches of this rotation (positive away from the user or right).
  int32_t Add(int32_t delta) {
    carried_ += delta;
    const int64_t notches = carried_ / 120;  // truncates towards zero
    carried_ -= notches * 120;
    return static_cast<int32_t>(notches);
  }
  void Reset() { carried_ = 0; }
  int64_t Carried() const { return carried_; }

 private:
  int64_t carried_ = 0;
};

struct InputInjectorOptions {
  // The display to connect to; empty: the default one.
  std::string display;
};

// The injector of this platform; null with `error` set when the desktop
// cannot take injected input.
std::unique_ptr<InputInjector> CreateInputInjector(const InputInjectorOptions& options, std::string& error);

}  // namespace morvanta
