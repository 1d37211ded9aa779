#pragma once
// The app's password: the one shown next to the ID, the count of wrong proofs
// and the cached key. currentPassword, wrongPasswordCount and the rotation
// belong to the UI thread; keyCache has its own lock.
#include <functional>
#include <string>
#include <string_view>

#include "session/host_ports.h"
#include "session/key_cache.h"

namespace morvanta {

struct HostPasswordState {
  std::string hostId;  // this PC's ID (ownId)
  std::string currentPassword;
  int wrongPasswordCount = 0;
  // Refreshes the main window's password display after a rotation; may be empty.
  std::function<void(const std::string& password)> refreshDisplay;
  PasswordKeyCache keyCache;
};

// Starts deriving the key of currentPassword in the background.
void PrecomputePasswordKey(HostPasswordState& state);

// The key of currentPassword: cached when the background derivation has
// finished, else derived on the calling thread. Empty when there is no
// current password (the generator failed), so that no proof matches.
std::string KeyForCurrentPassword(HostPasswordState& state);

// New password, reset wrong count, refresh the display, precompute its key,
// log "[app] password rotated (<reason>)".
void RotatePassword(HostPasswordState& state, std::string_view reason);

// The host controller's door to the password state above.
class HostPasswordKeeper final : public HostPasswordDoor {
 public:
  explicit HostPasswordKeeper(HostPasswordState& state) : state_(state) {}
  std::string KeyForCurrentPassword() override { return morvanta::KeyForCurrentPassword(state_); }
  int CountWrongPassword() override { return ++state_.wrongPasswordCount; }
  void RotatePassword(const std::string& reason) override { morvanta::RotatePassword(state_, reason); }

 private:
  HostPasswordState& state_;
};

}  // namespace morvanta
