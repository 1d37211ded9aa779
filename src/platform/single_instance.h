#pragma once
// One app per user session. The first app holds the instance for its whole
// life and listens for "show yourself" requests; a later start hands over to
// it and ends.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace morvanta {

class AppInstance {
 public:
  virtual ~AppInstance() = default;
  // Installs what a later start's "show yourself" request does. The handler
  // runs on the instance's listener thread: window code must hop to the UI
  // thread from there (a queued call). Without a handler the request is
  // dropped, as when the app has no window yet.
  virtual void SetShowHandler(std::function<void()> handler) = 0;
  // Gives the instance up (the self-update does so right before it starts
  // the new version). Safe to call more than once; not from within the
  // show handler (it waits for the listener thread).
  virtual void Release() = 0;
};

enum class InstanceOutcome {
  Owner,       // this process is the app; `instance` holds the claim
  HandedOver,  // another app runs; it was asked to show itself
  Unavailable  // the check itself could not be made (`error` says why)
};

struct InstanceClaim {
  InstanceOutcome outcome = InstanceOutcome::Unavailable;
  std::unique_ptr<AppInstance> instance;
  std::string error;
};

struct InstanceWait {
  int attempts = 1;  // tries to take the instance before handing over
  std::chrono::milliseconds pause{100};
};

// Takes the app instance, or hands over to the running app. With
// `wait.attempts` > 1 a held instance is tried again after each pause (the
// new version of a self-update waits for the old one to exit).
InstanceClaim ClaimAppInstance(InstanceWait wait = {});

}  // namespace morvanta
