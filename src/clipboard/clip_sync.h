#pragma once
// Clipboard sync: during a verified session the clipboards of viewer and host
// follow each other over the "clip" channel, text ("T", UTF-8) and images
// ("D", packed DIBs), in chunks of the clipboard framing (peer/chunking.h).
// Either side may say "off" (it does not take part); the viewer has a switch
// for it, the app always takes part. Loops are stopped twice: by the change
// count recorded right after writing received content, and by the digest of
// the last content sent or received.
//
// One ClipSync per process, created on the UI thread. OnLocalClipboardChanged,
// ApplyRemoteClipboard and ToggleClipboardSync run on the UI thread; the
// channel's handlers run on the connection's thread and only post to it; each
// send runs on a detached thread of its own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "peer/chunking.h"
#include "platform/clipboard.h"

namespace morvanta {

namespace rtc {
class DataChannel;
}

inline constexpr uint8_t kClipKindText = 'T';
inline constexpr uint8_t kClipKindImage = 'D';
// The largest payload in either direction (16 MiB).
inline constexpr uint64_t kMaxClipPayload = kMaxClipTotal;

// Lowercase hex SHA-256 of the kind byte followed by the payload.
std::string ClipDigest(uint8_t kind, std::span<const uint8_t> payload);

// The received-bitmap check: true when `payload` is a packed DIB that the
// layout rules accept (platform/clipboard_dib.h lists them).
bool IsValidClipboardBitmap(std::span<const uint8_t> payload);

// The viewer strip's label for the switch: "Clipboard: on" or "Clipboard: off".
const char* ClipboardSwitchText(bool on);

// What the sync needs of the session it runs in.
class ClipSyncSession {
 public:
  virtual ~ClipSyncSession() = default;
  // The partner proved the password over both DTLS fingerprints.
  virtual bool PeerVerified() const = 0;
  // The app: an accepted session runs. The viewer: always true.
  virtual bool SessionActive() const = 0;
  // The session's "clip" channel, or nullptr (not created yet, or taken out
  // at the host's session end).
  virtual std::shared_ptr<rtc::DataChannel> ClipChannel() const = 0;
  // Runs `task` later on the UI thread (the window that owns the clipboard work).
  virtual void PostToUi(std::function<void()> task) = 0;
};

class ClipSync : public std::enable_shared_from_this<ClipSync> {
 public:
  // `session` outlives the sync and every channel given to it. `clipboard`
  // may be null (no desktop clipboard): then nothing is read or written.
  static std::shared_ptr<ClipSync> Create(ClipSyncSession& session, std::unique_ptr<Clipboard> clipboard);
  ClipSync(const ClipSync&) = delete;
  ClipSync& operator=(const ClipSync&) = delete;

  // Gives a received or created "clip" channel its handlers and a fresh
  // reassembly state. Any thread.
  void SetupChannel(const std::shared_ptr<rtc::DataChannel>& channel);

  // The clipboard changed (UI thread; the platform clipboard calls it).
  void OnLocalClipboardChanged();
  // Content received from the partner (UI thread, posted by the channel handler).
  void ApplyRemoteClipboard(uint8_t kind, std::vector<uint8_t> payload);
  // The viewer's switch: inverts the local setting, tells the partner, logs.
  // Returns the new setting; the caller repaints its window.
  bool ToggleClipboardSync();

  // The host's session end: the next partner starts with sync on.
  void OnHostSessionEnded() { clipSyncPeer_ = true; }

  bool LocalSyncOn() const { return clipSyncLocal_.load(); }
  bool PeerSyncOn() const { return clipSyncPeer_.load(); }

 private:
  ClipSync(ClipSyncSession& session, std::unique_ptr<Clipboard> clipboard);

  // Steps after reading: size of an image, digest, log line, sending (on a
  // detached thread when `detach`, else on the calling thread, which is then
  // a sender thread already).
  void SendContent(uint8_t kind, std::vector<uint8_t> payload, const std::shared_ptr<rtc::DataChannel>& channel,
                        bool detach = false);
  void OnChannelMessage(std::string_view data, bool binary, Reasm& reasm);
  // Records `digest` as the last content; false when it already was.
  bool StoreDigestIfNew(const std::string& digest);

  ClipSyncSession& session_;
  const std::unique_ptr<Clipboard> clipboard_;

  std::atomic<bool> clipSyncLocal_{true};
  std::atomic<bool> clipSyncPeer_{true};
  // The change count read right after this process last wrote received content.
  // (None yet: a value the count never reaches.)
  std::atomic<uint64_t> lastAppliedSequence_{UINT64_MAX};

  std::mutex digestMutex_;
  std::string lastClipDigest_;
};

}  // namespace morvanta
