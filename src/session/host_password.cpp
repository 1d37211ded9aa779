/*
 * Keeps the host password and its key in step: rotation resets the wrong-proof count, replaces the
 * password, refreshes the display and then queues background derivation of the key, which
 * KeyForCurrentPassword reads from the cache or derives itself.
 */
#include "session/host_password.h"

#include "core/crypto.h"
#include "core/log.h"
#include "session/password.h"

namespace morvanta {

void PrecomputePasswordKey(HostPasswordState& state) {
  if (state.currentPassword.empty()) return;
  state.keyCache.Precompute(state.currentPassword, state.hostId);
}

std::string KeyForCurrentPassword(HostPasswordState& state) {
  if (state.currentPassword.empty()) return {};
  std::string key = state.keyCache.Lookup(state.currentPassword, state.hostId);
  if (!key.empty()) return key;
  // This covers a cache miss or a derivation that is still running; it blocks the caller for all
  // 200000 iterations.
  return DerivePasswordKey(state.currentPassword, state.hostId);
}

void RotatePassword(HostPasswordState& state, std::string_view reason) {
  state.wrongPasswordCount = 0;
  SecureWipe(state.currentPassword);
  state.currentPassword = GeneratePassword();
  if (state.refreshDisplay) state.refreshDisplay(state.currentPassword);
  PrecomputePasswordKey(state);
  Log(std::string("[app] password rotated (") + std::string(reason) + ")");
}

}  // namespace morvanta
