/*
 * Turns input-channel messages into injector calls under mutex_. It also records which keys and
 * buttons are down, so ReleaseHeld can send the matching releases even when the partner never
 * does. Held state changes whether or not an injector is set. injected_ counts every accepted
 * event, with or without an injector.
 */
#include "host/host_input.h"

#include "core/trace.h"

namespace morvanta {

void HostInput::SetInjector(std::unique_ptr<InputInjector> injector) {
  std::lock_guard lock(mutex_);
  injector_ = std::move(injector);
}

void HostInput::BeginSession() {
  std::lock_guard lock(mutex_);
  injected_ = 0;
  if (injector_) injector_->ResetWheel();
}

bool HostInput::Inject(std::string_view message) {
  const std::optional<InputEvent> event = DecodeInputEvent(message);
  // An undecodable message returns false without taking the lock or being counted.
  if (!event) return false;
  std::lock_guard lock(mutex_);
  InputInjector* out = injector_.get();
  switch (static_cast<InputType>(event->type)) {
    case InputType::Move: {
      if (out) {
        // The lock order is input, then monitor; taking them the other way round elsewhere could
        // deadlock.
        const PixelRect m = monitors_.SelectedRect();  // the monitor lock, inside the input lock
        const DesktopGeometry desktop = out->Geometry();
        // The viewer's coordinates are mapped onto the selected monitor, then into pixels of the
        // virtual desktop.
        const AbsolutePoint p = MoveToAbsolute(event->a, event->b, {m.left, m.top, m.right, m.bottom},
                                               desktop.primarySize, desktop.virtualDesktop);
        const DesktopRect& v = desktop.virtualDesktop;
        out->MovePointer(AbsoluteToPixel(p.x, v.left, v.right - v.left), AbsoluteToPixel(p.y, v.top, v.bottom - v.top));
      }
      break;
    }
    case InputType::Button: {
      // Checked before any state changes, so a bad button number neither sets a bit nor is
      // counted.
      if (event->a < 0 || event->a > 2) return false;
      const bool pressed = event->b != 0;
      // Example: a = 2 pressed turns the held bits 001 into 101, and a = 2 released turns them
      // back.
      const auto bit = static_cast<uint8_t>(1u << event->a);
      heldButtons_ = pressed ? static_cast<uint8_t>(heldButtons_ | bit) : static_cast<uint8_t>(heldButtons_ & ~bit);
      if (out) out->Button(static_cast<PointerButton>(event->a), pressed);
      break;
    }
    case InputType::Wheel:
      if (out) out->Wheel(event->a, event->b != 0);
      break;
    case InputType::Key: {
      const ScanKey key = ScanKeyOfEvent(event->a, event->b);
      const bool released = (event->b & kKeyReleasedFlag) != 0;
      if (released)
        heldKeys_.erase(key);
      else
        heldKeys_.insert(key);
      if (!released) TraceStage("host key received");
      if (out) out->Key(key, !released);
      if (!released) TraceStage("host key injected");
      break;
    }
    default:
      return false;
  }
  ++injected_;
  return true;
}

void HostInput::ReleaseHeld() {
  std::lock_guard lock(mutex_);
  if (injector_) {
    // std::set iteration gives ascending scan keys. Buttons follow in bit order 0, 1, 2.
    for (ScanKey key : heldKeys_) injector_->Key(key, false);
    for (int button = 0; button < 3; ++button)
      if (heldButtons_ & (1u << button)) injector_->Button(static_cast<PointerButton>(button), false);
  }
  // Cleared even without an injector, so the next session starts with nothing held.
  heldKeys_.clear();
  heldButtons_ = 0;
}

std::vector<ScanKey> HostInput::HeldKeys() const {
  std::lock_guard lock(mutex_);
  return {heldKeys_.begin(), heldKeys_.end()};
}

uint8_t HostInput::HeldButtons() const {
  std::lock_guard lock(mutex_);
  return heldButtons_;
}

}  // namespace morvanta
