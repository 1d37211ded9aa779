// The "clip" channel as the partner drives it, through ClipSync's handler to
// an in-memory desktop clipboard: raw binary messages, made-up first chunks
// (any kind, any total), real payloads cut by the sender and then reordered,
// duplicated, dropped or truncated, "on"/"off" and other texts, the partner
// becoming verified or not, and the UI thread running what was posted.
//
// Beyond not crashing: nothing reaches the clipboard unless the partner is
// verified and sync is on; what is written is exactly a completed payload of
// kind "T" or "D" of at most 16 MiB; an image written passes the bitmap check;
// an undisturbed payload is written once and unchanged; "off" and only "off"
// stops the partner's side.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clipboard/clip_sync.h"
#include "fuzz_check.h"
#include "peer/chunking.h"
#include "peer/rtc.h"
#include "platform/clipboard_dib.h"

using namespace morvanta;

namespace {

class Channel final : public rtc::DataChannel {
 public:
  void onOpen(OpenHandler) override {}
  void onClosed(ClosedHandler) override {}
  void onMessage(MessageHandler cb) override { handler = std::move(cb); }
  void onBufferedAmountLow(BufferedAmountLowHandler) override {}
  bool send(std::string_view, bool) override { return false; }
  bool isOpen() const override { return false; }  // nothing is sent back
  std::string label() const override { return "clip"; }
  uint64_t bufferedAmount() const override { return 0; }
  void setBufferedAmountLowThreshold(uint64_t) override {}
  void close() override {}
  MessageHandler handler;
};

struct Written {
  bool text = false;
  std::vector<uint8_t> bytes;
};

struct Desktop {
  uint64_t changes = 0;
  std::vector<Written> writes;
};

class MemoryClipboard final : public Clipboard {
 public:
  explicit MemoryClipboard(Desktop& d) : d_(d) {}
  void SetChangedHandler(std::function<void()>) override {}
  uint64_t ChangeCount() const override { return d_.changes; }
  ClipboardContent Read(uint64_t) override { return {}; }
  bool WriteText(std::string_view utf8) override {
    ++d_.changes;
    d_.writes.push_back({true, {utf8.begin(), utf8.end()}});
    return true;
  }
  bool WriteDib(std::span<const uint8_t> dib) override {
    ++d_.changes;
    FUZZ_CHECK(CheckDibLayout(dib).has_value());
    d_.writes.push_back({false, {dib.begin(), dib.end()}});
    return true;
  }

 private:
  Desktop& d_;
};

class Session final : public ClipSyncSession {
 public:
  bool PeerVerified() const override { return verified; }
  bool SessionActive() const override { return true; }
  std::shared_ptr<rtc::DataChannel> ClipChannel() const override { return nullptr; }
  void PostToUi(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  void RunPosted() {
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  }
  bool verified = true;
  std::deque<std::function<void()>> tasks;
};

// A small packed DIB (BITMAPINFOHEADER, 24 or 32 bits, bottom-up rows).
std::vector<uint8_t> MakeDib(FuzzedDataProvider& in) {
  const uint32_t w = in.ConsumeIntegralInRange<uint32_t>(1, 16);
  const uint32_t h = in.ConsumeIntegralInRange<uint32_t>(1, 16);
  const uint16_t bits = in.ConsumeBool() ? 24 : 32;
  const uint32_t stride = ((bits * w + 31) / 32) * 4;
  std::vector<uint8_t> dib(40 + stride * h, 0);
  const auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) dib[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, 40);
  put32(4, w);
  put32(8, h);
  dib[12] = 1;
  dib[14] = static_cast<uint8_t>(bits);
  for (size_t i = 40; i < dib.size(); ++i) dib[i] = static_cast<uint8_t>(i * 13);
  return dib;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Desktop desktop;
  Session session;
  auto sync = ClipSync::Create(session, std::make_unique<MemoryClipboard>(desktop));
  auto channel = std::make_shared<Channel>();
  sync->SetupChannel(channel);
  FUZZ_CHECK(static_cast<bool>(channel->handler));

  int steps = 0;
  while (in.remaining_bytes() > 0 && ++steps < 64) {
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
      case 0:
        channel->handler(in.ConsumeRandomLengthString(300), /*binary=*/true);
        break;
      case 1: {
        // A first chunk with any kind and total.
        std::string m(kClipHeaderSize, '\0');
        m[1] = static_cast<char>(in.ConsumeBool() ? (in.ConsumeBool() ? kClipKindText : kClipKindImage)
                                                  : in.ConsumeIntegral<uint8_t>());
        const uint32_t total =
            in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 300) : in.ConsumeIntegral<uint32_t>();
        for (int i = 0; i < 4; ++i) m[2 + i] = static_cast<char>(total >> (8 * i));
        m += in.ConsumeRandomLengthString(300);
        channel->handler(m, true);
        break;
      }
      case 2: {
        const std::string text = in.ConsumeBool() ? "off" : in.ConsumeRandomLengthString(8);
        channel->handler(text, /*binary=*/false);
        if (session.verified) FUZZ_CHECK(sync->PeerSyncOn() == (text != "off"));
        break;
      }
      case 3:
        session.verified = !session.verified;
        break;
      case 4: {
        // A real payload, perhaps disturbed on the way.
        const bool image = in.ConsumeBool();
        std::vector<uint8_t> payload;
        if (image) {
          payload = MakeDib(in);
        } else {
          const size_t n = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, 200)
                                            : in.ConsumeIntegralInRange<size_t>(0, 2 * kChunkPayload + 7);
          payload = in.ConsumeBytes<uint8_t>(n);
          payload.resize(n, 'x');
        }
        std::vector<std::string> chunks;
        FUZZ_CHECK(ForEachClipChunk(image ? kClipKindImage : kClipKindText, payload, [&](std::string_view c) {
          chunks.emplace_back(c);
          return true;
        }));
        bool disturbed = false;
        const int changes = in.ConsumeIntegralInRange<int>(0, 2);
        for (int i = 0; i < changes && !chunks.empty(); ++i) {
          const size_t at = in.ConsumeIntegralInRange<size_t>(0, chunks.size() - 1);
          switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: std::swap(chunks[at], chunks[in.ConsumeIntegralInRange<size_t>(0, chunks.size() - 1)]); break;
            case 1: chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(at), chunks[at]); break;
            case 2: chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(at)); break;
            case 3: chunks[at].resize(in.ConsumeIntegralInRange<size_t>(0, chunks[at].size())); break;
          }
          disturbed = true;
        }
        session.RunPosted();
        const size_t before = desktop.writes.size();
        const bool on = session.verified && sync->LocalSyncOn();
        for (const auto& c : chunks) channel->handler(c, true);
        session.RunPosted();
        if (!disturbed && on) {
          FUZZ_CHECK(desktop.writes.size() == before + 1);
          FUZZ_CHECK(desktop.writes.back().text == !image && desktop.writes.back().bytes == payload);
        }
        break;
      }
      case 5:
        if (!session.verified) {
          const size_t before = desktop.writes.size();
          session.RunPosted();
          FUZZ_CHECK(desktop.writes.size() == before);
        } else {
          session.RunPosted();
        }
        break;
      case 6:
        (void)sync->ToggleClipboardSync();
        break;
    }
    for (const auto& w : desktop.writes) FUZZ_CHECK(w.bytes.size() <= kMaxClipPayload);
  }
  return 0;
}
