#pragma once
// The partner's input on the host: decodes the input channel's events and
// hands them to the platform's injector, and keeps track of the keys and
// buttons the partner holds down so that the session end can release them.
// All of it under one lock (the input lock); for moves the monitor lock is
// taken inside it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "host/monitor_registry.h"
#include "input/input_event.h"
#include "platform/input_injector.h"

namespace morvanta {

class HostInput {
 public:
  // `monitors` (the streamed monitor's rectangle) outlives this object.
  explicit HostInput(const MonitorRegistry& monitors) : monitors_(monitors) {}

  // The platform's injector; without one events are counted but go nowhere.
  void SetInjector(std::unique_ptr<InputInjector> injector);

  // One message of the input channel, from a session that is active and
  // verified (the caller checks both). Short messages, unknown types and
  // button numbers other than 0, 1, 2 are dropped silently. Returns whether
  // the event was injected.
  bool Inject(std::string_view message);
  // Releases every held key (ascending by scan key), then every held button
  // (left, right, middle), and forgets them.
  void ReleaseHeld();

  // Events handed to the injector since the last call (a session's count).
  uint64_t TakeInjectedCount() { return injected_.exchange(0); }
  uint64_t InjectedCount() const { return injected_.load(); }
  // A new session: counter at 0, wheels at whole notches.
  void BeginSession();

  std::vector<ScanKey> HeldKeys() const;
  // Bit 0 left, bit 1 right, bit 2 middle.
  uint8_t HeldButtons() const;

 private:
  const MonitorRegistry& monitors_;
  mutable std::mutex mutex_;  // the input lock
  std::unique_ptr<InputInjector> injector_;
  std::set<ScanKey> heldKeys_;
  uint8_t heldButtons_ = 0;
  std::atomic<uint64_t> injected_{0};
};

}  // namespace morvanta
