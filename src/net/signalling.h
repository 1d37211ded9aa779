#pragma once
// The app's management of its host socket: one socket per attempt, each
// tagged with a generation so that events of an abandoned socket can be told
// apart, and the wait before the next attempt.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/sig_socket.h"

namespace morvanta {

// What the app keeps about its signalling connection. Touched on the UI
// thread only.
struct HostSignalling {
  uint32_t generation = 0;      // tag of the current socket
  int reconnectCount = 0;       // consecutive attempts; 0 after `registered`
  std::string serverErrorText;  // last `error` text of the server
  std::shared_ptr<SigSocket> socket;
  std::weak_ptr<SigSocket> weakSocket;  // for reading CloseReason after a close
};

// How socket events reach the UI thread. postMessage and postClosed run on
// the socket's thread and must only queue work for the UI thread; setStatus
// runs on the caller's thread.
struct HostSignallingHooks {
  std::function<void(uint32_t tag, std::string text)> postMessage;  // one received text
  std::function<void(uint32_t tag)> postClosed;                     // the socket ended (error or close)
  std::function<void(std::string_view status)> setStatus;
};

// (Re)connects the host socket to `signallingBaseUrl` + "/ws?id=" + ownId +
// "&role=host": a new tag, the old socket closed and released, the server
// error forgotten, the status "Connecting to Morvanta server...". When the
// socket opens it sends `hello` with ownId and deviceSecret (copied into the
// socket's callback). Returns the new tag.
uint32_t ConnectSignalling(HostSignalling& state, std::string_view signallingBaseUrl,
                           std::string_view ownId, std::string_view deviceSecret,
                           const HostSignallingHooks& hooks);

// 300 s after a server error, "replaced" or "http 429"; otherwise
// min(3000 * 2^min(n, 10), 120000) ms varied by a uniform -20..+20 %.
inline constexpr uint32_t kLongReconnectDelayMs = 300000;
uint32_t ReconnectDelay(std::string_view closeReason, std::string_view serverErrorText,
                        int reconnectCount);
// The two steps of ReconnectDelay without the random draw.
uint32_t ReconnectBaseDelay(int reconnectCount);
uint32_t ReconnectDelayWithJitter(uint32_t base, int jitterPercent);

}  // namespace morvanta
