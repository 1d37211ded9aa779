#pragma once
// The slow-down of wrong passwords against a host. Every count is per host
// over a sliding window (the store's wrong-password window):
//  - a viewer ID is refused after `perViewer` wrong passwords;
//  - a network after `perNetwork` points;
//  - up to `perHost` points everyone else may try; from there to twice that
//    only clean viewers (an identity that is not young and whose ID and
//    network have not failed against this host in the window); beyond, no
//    stranger. Viewers the host accepted before (trusted) meet only their own
//    ID's limit, so a stranger cannot lock a host out for its partners.
// A wrong password is one point, `youngWeight` points from a young identity.
// The counts live in the HubStore, so instances sharing one store share them.
#include <cstdint>
#include <string>
#include <string_view>

#include "server/hub_store.h"

namespace morvanta::server {

struct WrongPasswordRules {
  int perViewer = 3;
  int perNetwork = 6;
  int perHost = 20;
  int youngWeight = 3;
  int64_t trustSeconds = 30 * 86400;  // how long an accepted viewer stays trusted
};

// The viewer that tries a password.
struct PasswordAsker {
  std::string id;       // its authenticated ID
  std::string network;  // NetworkKey of its address
  bool young = false;   // its identity was registered recently
};

class WrongPasswordThrottle {
 public:
  // `store` outlives the throttle.
  WrongPasswordThrottle(WrongPasswordRules rules, HubStore& store) : rules_(rules), store_(store) {}

  // How long `asker` must wait before it may try a password on `host` (0: now).
  int64_t BlockedForMs(const PasswordAsker& asker, const std::string& host, HubTime now) const;
  void RecordWrongPassword(const PasswordAsker& asker, const std::string& host, HubTime now);

 private:
  WrongPasswordRules rules_;
  HubStore& store_;
};

}  // namespace morvanta::server
