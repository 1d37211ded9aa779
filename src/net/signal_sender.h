#pragma once
// The one way out to the signalling server, shared by the session
// controllers and the peer links.
#include <string>

namespace morvanta {

// Sends one signalling message (compact JSON) through this process's
// signalling socket; false when it could not be sent. Any thread.
class SignalSender {
 public:
  virtual ~SignalSender() = default;
  virtual bool SendSignal(const std::string& json) = 0;
};

}  // namespace morvanta
