/*
 * Keeps the local clipboard and the partner's in step over one data channel. A local change must
 * pass the gates (verified peer, both sides on, active session, open channel) and then a digest
 * check, and is then sent in chunks on a detached thread. Received chunks are reassembled on the
 * connection's thread and posted to the UI thread, where they are checked and written. Loops are
 * broken by the change count recorded after each write and by the shared last digest, which a
 * mutex guards because sender threads and the UI thread both update it.
 */
#include "clipboard/clip_sync.h"

#include <thread>

#include "core/crypto.h"
#include "core/hex.h"
#include "core/log.h"
#include "peer/rtc.h"
#include "platform/clipboard_dib.h"

namespace morvanta {
namespace {

const char* KindName(uint8_t kind) { return kind == kClipKindText ? "text" : "image"; }

}  // namespace

// The kind byte goes first, so the same bytes sent as text and as an image give different digests.
std::string ClipDigest(uint8_t kind, std::span<const uint8_t> payload) {
  Sha256 hash;
  const uint8_t k[1] = {kind};
  hash.Update(std::span<const uint8_t>(k, 1));
  hash.Update(payload);
  auto digest = hash.Final();
  return digest ? ToHex(*digest) : std::string();
}

bool IsValidClipboardBitmap(std::span<const uint8_t> payload) { return CheckDibLayout(payload).has_value(); }

const char* ClipboardSwitchText(bool on) { return on ? "Clipboard: on" : "Clipboard: off"; }

// The change handler is attached only once a shared_ptr owns the sync, because the weak pointer it
// captures needs one; a change that arrives after the sync is gone does nothing.
std::shared_ptr<ClipSync> ClipSync::Create(ClipSyncSession& session, std::unique_ptr<Clipboard> clipboard) {
  std::shared_ptr<ClipSync> sync(new ClipSync(session, std::move(clipboard)));
  if (sync->clipboard_) {
    std::weak_ptr<ClipSync> weak = sync;
    sync->clipboard_->SetChangedHandler([weak] {
      if (auto self = weak.lock()) self->OnLocalClipboardChanged();
    });
  }
  return sync;
}

ClipSync::ClipSync(ClipSyncSession& session, std::unique_ptr<Clipboard> clipboard)
    : session_(session), clipboard_(std::move(clipboard)) {}

void ClipSync::SetupChannel(const std::shared_ptr<rtc::DataChannel>& channel) {
  if (!channel) return;
  std::weak_ptr<ClipSync> weak = weak_from_this();
  std::weak_ptr<rtc::DataChannel> weakChannel = channel;
  channel->onOpen([weak, weakChannel] {
    Log("[clip] channel open");
    auto self = weak.lock();
    auto ch = weakChannel.lock();
    // Tells the partner at once when local sync is already off, because the partner assumes on
    // until it is told otherwise.
    if (self && ch && !self->clipSyncLocal_.load()) ch->send("off", /*binary=*/false);
  });
  // One reassembly state per channel; the handler is never run concurrently
  // with itself, so it needs no lock.
  auto reasm = std::make_shared<Reasm>();
  channel->onMessage([weak, reasm](std::string_view data, bool binary) {
    if (auto self = weak.lock()) self->OnChannelMessage(data, binary, *reasm);
  });
}

void ClipSync::OnChannelMessage(std::string_view data, bool binary, Reasm& reasm) {
  // Nothing at all happens before the partner is verified.
  if (!session_.PeerVerified()) return;
  if (!binary) {
    // Text messages carry the partner's switch state: anything other than "off" counts as on.
    clipSyncPeer_ = data != "off";
    return;
  }
  // A throw, such as a failed allocation, resets the reassembly state so the next payload starts
  // clean.
  try {
    // Feed returns a value only when the last chunk of a payload within kMaxClipTotal arrives;
    // kinds other than text and image are dropped.
    auto done = reasm.Feed(data, kMaxClipTotal);
    if (!done || (done->kind != kClipKindText && done->kind != kClipKindImage)) return;
    std::weak_ptr<ClipSync> weak = weak_from_this();
    // Wrapped in a shared_ptr so the posted task, which std::function may copy, shares one buffer
    // instead of copying the bytes.
    auto payload = std::make_shared<std::vector<uint8_t>>(std::move(done->payload));
    const uint8_t kind = done->kind;
    session_.PostToUi([weak, kind, payload] {
      if (auto self = weak.lock()) self->ApplyRemoteClipboard(kind, std::move(*payload));
    });
  } catch (...) {
    // Out of memory for a payload: it is lost, the channel goes on.
    reasm = Reasm{};
  }
}

bool ClipSync::StoreDigestIfNew(const std::string& digest) {
  // Locked because the UI thread and the sender threads both record digests.
  std::lock_guard<std::mutex> lock(digestMutex_);
  if (digest == lastClipDigest_) return false;
  lastClipDigest_ = digest;
  return true;
}

void ClipSync::OnLocalClipboardChanged() {
  if (!session_.PeerVerified() || !clipSyncLocal_.load() || !clipSyncPeer_.load()) return;
  if (!session_.SessionActive()) return;
  std::shared_ptr<rtc::DataChannel> channel = session_.ClipChannel();
  if (!channel || !channel->isOpen() || !clipboard_) return;
  // The change this process made itself when it applied received content.
  if (clipboard_->ChangeCount() == lastAppliedSequence_.load()) return;

  ClipboardContent content = clipboard_->Read(kMaxClipPayload);
  uint8_t kind = 0;
  std::vector<uint8_t> payload;
  switch (content.kind) {
    case ClipboardContent::Kind::Unavailable:
    case ClipboardContent::Kind::Empty:
      return;
    case ClipboardContent::Kind::ImageTooLarge:
      Log("[clip] image too large (" + std::to_string(content.imageSize) + " bytes), not synced");
      return;
    case ClipboardContent::Kind::Text:
      // Longer texts are not sent, and not logged.
      if (content.text.size() > kMaxClipPayload) return;
      kind = kClipKindText;
      payload.assign(content.text.begin(), content.text.end());
      break;
    case ClipboardContent::Kind::Image:
      // That thread calls SendContent with detach false, as it already is a sender thread; any
      // exception from the conversion or the send ends the thread silently.
      if (content.makeDib) {
        // Decoding another program's picture takes a while: the sender
        // thread does it first.
        std::thread([weak = weak_from_this(), channel = std::move(channel), makeDib = std::move(content.makeDib)] {
          try {
            auto self = weak.lock();
            if (self) self->SendContent(kClipKindImage, makeDib(), channel);
          } catch (...) {
          }
        }).detach();
        return;
      }
      kind = kClipKindImage;
      payload = std::move(content.dib);
      break;
  }
  // Detached, so the UI thread never waits on the chunked sending.
  SendContent(kind, std::move(payload), channel, /*detach=*/true);
}

void ClipSync::SendContent(uint8_t kind, std::vector<uint8_t> payload,
                                const std::shared_ptr<rtc::DataChannel>& channel, bool detach) {
  if (kind == kClipKindImage) {
    // An empty picture, such as a failed conversion, is dropped; the size is checked here because
    // the output of makeDib is known only at this point.
    if (payload.empty()) return;
    if (payload.size() > kMaxClipPayload) {
      Log("[clip] image too large (" + std::to_string(payload.size()) + " bytes), not synced");
      return;
    }
  }
  // Skips content equal to the last one sent or received: text just written from the partner and
  // read back has the same digest, so it is not echoed.
  if (!StoreDigestIfNew(ClipDigest(kind, payload))) return;
  Log(std::string("[clip] sending ") + KindName(kind) + " " + std::to_string(payload.size()) + " bytes");
  // The lambda holds its own shared_ptr to the channel, which keeps the channel alive until the
  // send ends; send errors are swallowed.
  auto send = [channel, kind, payload = std::move(payload)] {
    try {
      SendClipChunks(*channel, kind, payload);
    } catch (...) {
    }
  };
  if (detach) {
    std::thread(std::move(send)).detach();
  } else {
    send();
  }
}

void ClipSync::ApplyRemoteClipboard(uint8_t kind, std::vector<uint8_t> payload) {
  if (!session_.PeerVerified() || !clipSyncLocal_.load() || !session_.SessionActive()) return;
  // Images must pass the DIB layout check before they reach the clipboard; text is written as
  // received.
  if (kind == kClipKindImage && !IsValidClipboardBitmap(payload)) {
    Log("[clip] invalid image ignored");
    return;
  }
  // Recorded before writing, so the clipboard change caused by this write is stopped by the digest
  // check even when the change count does not match.
  StoreDigestIfNew(ClipDigest(kind, payload));
  if (!clipboard_) return;
  const bool written = kind == kClipKindText ? clipboard_->WriteText(AsText(payload)) : clipboard_->WriteDib(payload);
  // Read right after the write, even a failed one, so the change notification it triggers matches
  // and is ignored in OnLocalClipboardChanged.
  lastAppliedSequence_ = clipboard_->ChangeCount();
  if (!written) return;
  Log(std::string("[clip] applied remote ") + KindName(kind) + " " + std::to_string(payload.size()) + " bytes");
}

bool ClipSync::ToggleClipboardSync() {
  const bool on = !clipSyncLocal_.load();
  clipSyncLocal_ = on;
  // The new state goes to the partner only over an open channel; otherwise an off state reaches
  // the partner when a channel opens, through the open handler in SetupChannel.
  if (auto channel = session_.ClipChannel(); channel && channel->isOpen()) {
    channel->send(on ? "on" : "off", /*binary=*/false);  // a failure to send is ignored
  }
  Log(std::string("[viewer] clipboard sync ") + (on ? "ON" : "OFF"));
  return on;
}

}  // namespace morvanta
