// The viewer's video channel receiver fed a sequence of chunks: raw messages,
// made-up frame and still headers, and real payloads cut by the sender and
// then reordered, duplicated, dropped or truncated. Every still that comes out
// is decoded the way the viewer decodes it, with the sizes of its header.
//
// Beyond not crashing: a unit is never longer (or shorter) than the total its
// first chunk announced, and never above the receiver's limits; a payload
// whose chunks arrive untouched comes out once and unchanged; a decoded still
// has exactly the announced number of pixels.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/still.h"
#include "core/bytes.h"
#include "fuzz_check.h"
#include "peer/chunking.h"

using namespace morvanta;

namespace {

// What the receiver was last told by a first chunk it accepted.
struct Announced {
  // True only when the last frame header seen had a total within kMaxFrameTotal and its unit has
  // not come out yet; Feed clears it once a frame is delivered.
  bool frame = false;
  uint32_t frameTotal = 0;
  int64_t timestamp = 0;
  bool hidden = false;
  bool still = false;
  uint32_t stillTotal = 0;
  uint32_t width = 0, height = 0, uncompressed = 0;
};

// Reads a first chunk's little-endian header. For a frame: type byte, timestamp at bytes 1 to 8
// and total at 9 to 12. For a still: width at 1, height at 5, uncompressed size at 9 and total at
// 13. Continuation chunks and headers that are too short leave the record as it was.
void Note(std::string_view m, Announced& a) {
  if (m.empty()) return;
  const auto* p = reinterpret_cast<const uint8_t*>(m.data());
  if ((p[0] == kFrameStart || p[0] == kFrameStartHidden) && m.size() >= kFrameHeaderSize) {
    a.frameTotal = ReadLE32(p + 9);
    a.frame = a.frameTotal <= kMaxFrameTotal;
    a.timestamp = static_cast<int64_t>(ReadLE64(p + 1));
    a.hidden = p[0] == kFrameStartHidden;
  } else if (p[0] == kStillStart && m.size() >= kStillHeaderSize) {
    a.stillTotal = ReadLE32(p + 13);
    a.uncompressed = ReadLE32(p + 9);
    a.still = a.stillTotal <= kMaxStillTotal && a.uncompressed <= kMaxStillUncompressed;
    a.width = ReadLE32(p + 1);
    a.height = ReadLE32(p + 5);
  }
}

struct Receiver {
  VideoReassembly reassembly;
  Announced announced;
  std::vector<VideoUnit> units;
  std::vector<uint8_t> bgra;

  // Note runs before the reassembly sees the message, so a unit that is complete in its first
  // chunk is checked against that same header.
  void Feed(std::string_view message) {
    Note(message, announced);
    VideoReassembly::Result r = reassembly.Feed(message);
    if (!r.item) return;
    VideoUnit& u = *r.item;
    if (u.kind == VideoKind::Still) {
      // A still that comes out must have had an accepted header and exactly its announced, nonzero
      // total.
      FUZZ_CHECK(announced.still && u.payload.size() == announced.stillTotal && announced.stillTotal > 0);
      FUZZ_CHECK(u.width == announced.width && u.height == announced.height &&
                 u.uncompressedSize == announced.uncompressed);
      // As the viewer's decoder takes it.
      const int width = static_cast<int>(u.width);
      const int height = static_cast<int>(u.height);
      // Decoded with the header's sizes cast to int, as the viewer does; only a successful decode
      // is checked further.
      if (UnpackStill(u.payload, u.uncompressedSize, width, height, bgra)) {
        FUZZ_CHECK(width >= 1 && height >= 1 && width <= kStillMaxDimension && height <= kStillMaxDimension);
        // Three bytes per pixel before packing and four after: a 2 by 3 still needs 18
        // uncompressed bytes and gives 24 BGRA bytes, every fourth of them an alpha of 255.
        FUZZ_CHECK(bgra.size() == static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
        FUZZ_CHECK(u.uncompressedSize == static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
        for (size_t i = 3; i < bgra.size(); i += 4) FUZZ_CHECK(bgra[i] == 255);
      }
      // Cleared so that a second unit without a fresh header fails the check above.
      announced.still = false;
    } else {
      FUZZ_CHECK(announced.frame && u.payload.size() == announced.frameTotal && announced.frameTotal > 0);
      FUZZ_CHECK(u.timestamp == announced.timestamp);
      FUZZ_CHECK((u.kind == VideoKind::HiddenFrame) == announced.hidden);
      announced.frame = false;
    }
    units.push_back(std::move(u));
  }
};

// Half the time each field is kept plausible. A total of at most 300 can be reached by the up to
// 400 random bytes appended after it. An uncompressed size of w*hgt*3, at most 40*40*3 = 4800,
// lets the decoder succeed. Otherwise any 32-bit value goes in.
std::string Header(FuzzedDataProvider& in, bool still) {
  std::string h;
  if (!still) {
    uint8_t b[kFrameHeaderSize];
    b[0] = in.ConsumeBool() ? kFrameStart : kFrameStartHidden;
    WriteLE64(b + 1, in.ConsumeIntegral<uint64_t>());
    WriteLE32(b + 9, in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 300) : in.ConsumeIntegral<uint32_t>());
    h.assign(reinterpret_cast<const char*>(b), sizeof b);
  } else {
    uint8_t b[kStillHeaderSize];
    b[0] = kStillStart;
    const uint32_t w = in.ConsumeIntegralInRange<uint32_t>(0, 40);
    const uint32_t hgt = in.ConsumeIntegralInRange<uint32_t>(0, 40);
    WriteLE32(b + 1, in.ConsumeBool() ? w : in.ConsumeIntegral<uint32_t>());
    WriteLE32(b + 5, in.ConsumeBool() ? hgt : in.ConsumeIntegral<uint32_t>());
    WriteLE32(b + 9, in.ConsumeBool() ? w * hgt * 3 : in.ConsumeIntegral<uint32_t>());
    WriteLE32(b + 13, in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 300) : in.ConsumeIntegral<uint32_t>());
    h.assign(reinterpret_cast<const char*>(b), sizeof b);
  }
  return h;
}

// A real payload cut by the sender, then (perhaps) disturbed on the way.
void SendReal(FuzzedDataProvider& in, Receiver& rx) {
  std::vector<std::string> chunks;
  std::vector<uint8_t> payload;
  const bool still = in.ConsumeBool();
  uint32_t width = 0, height = 0, raw = 0;
  if (still) {
    width = in.ConsumeIntegralInRange<uint32_t>(1, 64);
    height = in.ConsumeIntegralInRange<uint32_t>(1, 64);
    // Input too short for the whole image is padded with 0x5a, so the pixel buffer always holds
    // width*height*4 bytes.
    std::vector<uint8_t> pixels = in.ConsumeBytes<uint8_t>(width * height * 4);
    pixels.resize(width * height * 4, 0x5a);
    PackedStill packed = PackStill(pixels, static_cast<int>(width), static_cast<int>(height));
    FUZZ_CHECK(!packed.compressed.empty());
    payload = std::move(packed.compressed);
    raw = packed.rawSize;
  } else {
    // Long enough for several chunks now and then.
    const size_t n = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, 2000)
                                      : in.ConsumeIntegralInRange<size_t>(0, 3 * kChunkPayload + 10);
    // The i>>8 term shifts the i*31 pattern in each 256-byte stretch, so chunks taken from
    // different offsets differ.
    payload.resize(n);
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
  }
  // Copies every chunk the sender produces and always returns true.
  const auto collect = [&](std::string_view c) {
    chunks.emplace_back(c);
    return true;
  };
  const int64_t timestamp = in.ConsumeIntegral<int64_t>();
  const uint8_t type = in.ConsumeBool() ? kFrameStart : kFrameStartHidden;
  FUZZ_CHECK(still ? ForEachStillChunk(payload, width, height, raw, collect)
                   : ForEachFrameChunk(payload, timestamp, type, collect));
  for (const auto& c : chunks) FUZZ_CHECK(c.size() <= kMaxChunkMessage);

  // Any change counts, even a swap of a chunk with itself or a cut to its full length, so the
  // exact-delivery check below runs only on chunks passed on as the sender cut them.
  bool disturbed = false;
  const int changes = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < changes && !chunks.empty(); ++i) {
    const size_t at = in.ConsumeIntegralInRange<size_t>(0, chunks.size() - 1);
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:  // out of order
        std::swap(chunks[at], chunks[in.ConsumeIntegralInRange<size_t>(0, chunks.size() - 1)]);
        break;
      case 1:  // twice
        // Inserts a copy of chunks[at] just before it.
        chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(at), chunks[at]);
        break;
      case 2:  // lost
        chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 3:  // cut short
        chunks[at].resize(in.ConsumeIntegralInRange<size_t>(0, chunks[at].size()));
        break;
    }
    disturbed = true;
  }
  // Counting from here lets the check below look only at units this call produced.
  const size_t before = rx.units.size();
  for (const auto& c : chunks) rx.Feed(c);
  if (!disturbed) {
    // Untouched chunks give exactly one unit equal to the payload, except an empty frame payload,
    // which gives none; a still payload is never empty, as checked after packing.
    FUZZ_CHECK(rx.units.size() == before + (payload.empty() ? 0 : 1));
    if (!payload.empty()) {
      const VideoUnit& u = rx.units.back();
      FUZZ_CHECK(u.payload == payload);
      if (still) {
        std::vector<uint8_t> bgra;
        FUZZ_CHECK(UnpackStill(u.payload, u.uncompressedSize, static_cast<int>(u.width), static_cast<int>(u.height),
                               bgra));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Receiver rx;
  int steps = 0;
  // At most 63 steps per input, because steps is incremented before the comparison.
  while (in.remaining_bytes() > 0 && ++steps < 64) {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        rx.Feed(in.ConsumeRandomLengthString(2000));
        break;
      case 1:
      case 2: {
        std::string m = Header(in, in.ConsumeBool());
        m += in.ConsumeRandomLengthString(400);
        rx.Feed(m);
        break;
      }
      case 3: {
        std::string m(1, static_cast<char>(in.ConsumeBool() ? kFrameContinue : kStillContinue));
        m += in.ConsumeRandomLengthString(400);
        rx.Feed(m);
        break;
      }
      case 4:
        SendReal(in, rx);
        break;
    }
    // Once more than eight units pile up, only the newest is kept, which bounds memory; SendReal
    // reads back() and counts units within a single call, so both still hold.
    if (rx.units.size() > 8) rx.units.erase(rx.units.begin(), rx.units.end() - 1);
  }
  return 0;
}
