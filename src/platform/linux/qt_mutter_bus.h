#pragma once
// The GNOME Wayland backend's one door to the session bus: the compositor's
// display configuration, and a remote-desktop session with the screen-cast
// stream of one monitor tied to it (org.gnome.Mutter.DisplayConfig,
// .RemoteDesktop, .ScreenCast).
//
// Built on QtDBus (Qt is already a dependency; sd-bus would add libsystemd):
// a private bus connection per MutterBus, every call with a deadline, and the
// compositor's signals received on a thread of the bus's own, so neither the
// UI thread nor an event loop of the caller is needed. Input calls are sent
// without waiting for their replies, in order.
//
// No Qt type appears here, so the backend's other files stay plain C++.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mutter_input.h"
#include "platform/mutter_monitors.h"

namespace morvanta {

// The desktop's clipboard as the remote-desktop session sees it.
struct MutterSelection {
  uint64_t changes = 0;                // owner changes seen since the session started
  std::vector<std::string> mimeTypes;  // what the owner offers
  bool sessionIsOwner = false;         // the owner is this session (our own offer)
};

// A remote-desktop session with one recorded monitor, started; stopped when
// destroyed.
class MutterSession {
 public:
  virtual ~MutterSession() = default;
  // The stream's PipeWire node.
  virtual uint32_t NodeId() const = 0;
  // The screen-cast stream's object path (pointer moves are placed on it).
  virtual const std::string& StreamPath() const = 0;
  // Empty while the session runs; otherwise why it ended (the compositor
  // closed it, or the desktop's monitors changed).
  virtual std::string Ended() const = 0;
  // One input call; does not wait.
  virtual void Notify(const MutterInputCall& call) = 0;

  // The session's clipboard: on where the compositor offers it (enabled when
  // the session starts). A Wayland client that is not focused cannot watch
  // the clipboard, so this is how the host sees it.
  virtual bool ClipboardEnabled() const = 0;
  virtual MutterSelection Selection() const = 0;
  // Called on the bus's thread after every owner change.
  virtual void SetSelectionHandler(std::function<void()> handler) = 0;
  // The selection's content as `mimeType`: at most `maxBytes`, within 2 s;
  // false with `error` set otherwise.
  virtual bool ReadSelection(const std::string& mimeType, size_t maxBytes, std::vector<uint8_t>& data,
                             std::string& error) = 0;
  // Makes this session the clipboard's owner with `content` (by MIME type);
  // the compositor's requests for it are answered on the bus's thread, each
  // write bounded to 2 s.
  virtual bool OfferSelection(std::map<std::string, std::vector<uint8_t>> content, std::string& error) = 0;
};

class MutterBus {
 public:
  virtual ~MutterBus() = default;
  // The names the session bus offers; nothing when the call failed.
  virtual std::optional<std::vector<std::string>> Names() = 0;
  virtual bool DisplayState(MutterDisplayState& state, std::string& error) = 0;
  // Creates and starts the sessions recording `connector` (with the pointer
  // drawn into the picture) and waits for its PipeWire node.
  virtual std::unique_ptr<MutterSession> StartSession(const std::string& connector, std::string& error) = 0;
};

// A private connection to the session bus; null with `error` set when there
// is none.
std::unique_ptr<MutterBus> ConnectMutterBus(std::string& error);

}  // namespace morvanta
