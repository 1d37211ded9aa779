/*
 * Opens the host's signalling socket for one connection attempt. Each attempt gets a fresh
 * generation tag, and every socket callback carries that tag back through the hooks, so events
 * from a replaced socket can be told apart.
 */
#include "net/signalling.h"

#include "core/crypto.h"
#include "core/log.h"
#include "net/messages.h"
#include "net/url.h"

namespace morvanta {

uint32_t ConnectSignalling(HostSignalling& state, std::string_view signallingBaseUrl,
                           std::string_view ownId, std::string_view deviceSecret,
                           const HostSignallingHooks& hooks) {
  // The generation is bumped before the old socket is closed, so any event the old socket still
  // posts carries a stale tag.
  uint32_t tag = ++state.generation;
  if (state.socket) {
    state.socket->Close();
    state.socket.reset();
  }
  auto socket = SigSocket::Create();
  socket->OnMessage([post = hooks.postMessage, tag](const std::string& text) {
    if (post) post(tag, text);
  });
  socket->OnError([post = hooks.postClosed, tag](const std::string& text) {
    Log("[sig] error " + text);
    if (post) post(tag);
  });
  socket->OnClosed([post = hooks.postClosed, tag]() {
    if (post) post(tag);
  });
  // The open callback runs on the socket's thread, so it holds the socket
  // weakly (the socket owns this callback) and its own copy of the identity.
  std::weak_ptr<SigSocket> weak = socket;
  socket->OnOpen([weak, id = std::string(ownId), secret = std::string(deviceSecret)]() mutable {
    if (auto s = weak.lock()) {
      std::string hello = BuildHello(id, secret);
      s->Send(hello);
      SecureWipe(hello);
    }
  });
  state.socket = socket;
  state.weakSocket = socket;
  state.serverErrorText.clear();
  // ownId becomes a query value, so it is percent-encoded: an id "a b" is sent as "a%20b".
  socket->Connect(std::string(signallingBaseUrl) + "/ws?id=" + PercentEncode(ownId) + "&role=host");
  if (hooks.setStatus) hooks.setStatus("Connecting to Morvanta server...");
  return tag;
}

}  // namespace morvanta
