/*
 * Cuts frame, still and clipboard payloads into binary messages and rebuilds them on the receiving
 * side. The ForEach functions write a fixed little-endian header and pass it to EmitChunks, which
 * produces the first chunk and then the marker-prefixed continuations. The Send functions bind
 * these to a data channel, and the clipboard sender adds a bounded wait on the channel's buffer.
 * Reasm and VideoReassembly each keep one payload in progress (frames and stills separately) and
 * return it once exactly the announced total has arrived.
 */
#include "peer/chunking.h"

#include <algorithm>
#include <limits>
#include <string>
#include <thread>

#include "core/bytes.h"
#include "peer/rtc.h"

namespace morvanta {
namespace {

// Emits the first chunk (header + up to kChunkPayload bytes) and then the
// continuations, each the marker byte followed by up to kChunkPayload bytes.
bool EmitChunks(std::string_view header, uint8_t continueMarker, std::span<const uint8_t> payload,
                const ChunkSink& sink) {
  // The total is sent as 32 bits, so a longer payload is refused before any chunk is emitted.
  if (payload.size() > std::numeric_limits<uint32_t>::max()) return false;
  std::string chunk;
  chunk.reserve(std::max(header.size(), size_t{1}) + std::min(payload.size(), kChunkPayload));
  size_t offset = 0;
  bool first = true;
  // A do-while, so an empty payload still produces one header-only chunk.
  do {
    // 130000 bytes give payload pieces of 60000, 60000 and 10000; only the first follows the
    // header.
    const size_t n = std::min(payload.size() - offset, kChunkPayload);
    chunk.clear();
    if (first) {
      chunk.append(header);
    } else {
      chunk.push_back(static_cast<char>(continueMarker));
    }
    chunk.append(reinterpret_cast<const char*>(payload.data()) + offset, n);
    if (!sink(chunk)) return false;
    offset += n;
    first = false;
  } while (offset < payload.size());
  return true;
}

std::string_view HeaderView(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

ChunkSink SinkFor(rtc::DataChannel& channel) {
  return [&channel](std::string_view chunk) { return channel.send(chunk, /*binary=*/true); };
}

}  // namespace

bool ForEachFrameChunk(std::span<const uint8_t> payload, int64_t timestamp, uint8_t type, const ChunkSink& sink) {
  uint8_t header[kFrameHeaderSize];
  header[0] = type;
  // Layout: type at 0, timestamp at 1..8, total at 9..12. These are the 13 bytes FeedFrame reads
  // back.
  WriteLE64(header + 1, static_cast<uint64_t>(timestamp));
  WriteLE32(header + 9, static_cast<uint32_t>(payload.size()));
  return EmitChunks(HeaderView(header, sizeof header), kFrameContinue, payload, sink);
}

bool ForEachStillChunk(std::span<const uint8_t> payload, uint32_t width, uint32_t height, uint32_t uncompressedSize,
                       const ChunkSink& sink) {
  uint8_t header[kStillHeaderSize];
  header[0] = kStillStart;
  WriteLE32(header + 1, width);
  WriteLE32(header + 5, height);
  WriteLE32(header + 9, uncompressedSize);
  WriteLE32(header + 13, static_cast<uint32_t>(payload.size()));
  return EmitChunks(HeaderView(header, sizeof header), kStillContinue, payload, sink);
}

bool ForEachClipChunk(uint8_t kind, std::span<const uint8_t> payload, const ChunkSink& sink) {
  uint8_t header[kClipHeaderSize];
  // A first byte of 0 marks the clip header and continuations use 1; Reasm::Feed tells them apart
  // by this byte.
  header[0] = 0;
  header[1] = kind;
  WriteLE32(header + 2, static_cast<uint32_t>(payload.size()));
  return EmitChunks(HeaderView(header, sizeof header), 1, payload, sink);
}

bool SendFrameChunks(rtc::DataChannel& channel, std::span<const uint8_t> payload, int64_t timestamp, uint8_t type) {
  return ForEachFrameChunk(payload, timestamp, type, SinkFor(channel));
}

bool SendStillChunks(rtc::DataChannel& channel, std::span<const uint8_t> payload, uint32_t width, uint32_t height,
                     uint32_t uncompressedSize) {
  return ForEachStillChunk(payload, width, height, uncompressedSize, SinkFor(channel));
}

bool SendClipChunks(rtc::DataChannel& channel, uint8_t kind, std::span<const uint8_t> payload,
                    const ClipFlowControl& flow) {
  return ForEachClipChunk(kind, payload, [&](std::string_view chunk) {
    // Pauses only while the channel is open and holds more than highWater bytes. After maxWaits
    // pauses (about 10 s with the defaults) it sends anyway.
    for (int waits = 0; waits < flow.maxWaits && channel.isOpen() && channel.bufferedAmount() > flow.highWater;
         ++waits) {
      std::this_thread::sleep_for(flow.pause);
    }
    if (!channel.isOpen()) return false;
    return channel.send(chunk, /*binary=*/true);
  });
}

std::optional<Reasm::Completed> Reasm::Feed(std::string_view message, uint32_t maxTotal) {
  if (message.empty()) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(message.data());
  size_t from;
  // Any header restarts the state and drops a clip in progress.
  if (p[0] == 0) {
    if (message.size() < kClipHeaderSize) return std::nullopt;
    kind = p[1];
    total = ReadLE32(p + 2);
    buffer.clear();
    // A total above maxTotal leaves the state inactive, so its continuations are ignored until the
    // next header.
    active = total <= maxTotal;
    if (!active) {
      buffer.shrink_to_fit();
      return std::nullopt;
    }
    buffer.reserve(total);
    from = kClipHeaderSize;
  } else {
    if (!active) return std::nullopt;
    from = 1;
  }
  buffer.insert(buffer.end(), p + from, p + message.size());
  if (buffer.size() < total) return std::nullopt;
  active = false;
  std::optional<Completed> done;
  // Only an exact match completes; overshooting the total discards the data. Either way the state
  // resets.
  if (buffer.size() == total) done = Completed{kind, std::move(buffer)};
  buffer = {};
  return done;
}

VideoReassembly::Result VideoReassembly::Feed(std::string_view message) {
  if (message.empty()) return {};
  const auto type = static_cast<uint8_t>(message[0]);
  // Frames and stills use separate accumulators, so a still's chunks arriving between a frame's
  // chunks leave the frame intact.
  if (type == kStillStart || type == kStillContinue) return FeedStill(message);
  return FeedFrame(message);
}

VideoReassembly::Result VideoReassembly::FeedFrame(std::string_view message) {
  const auto* p = reinterpret_cast<const uint8_t*>(message.data());
  Result result;
  if (p[0] == kFrameStart || p[0] == kFrameStartHidden) {
    if (message.size() < kFrameHeaderSize) return result;
    const uint32_t total = ReadLE32(p + 9);
    // A refused frame also clears any frame in progress and sets requestKeyFrame.
    if (total > kMaxFrameTotal) {
      frame_ = Frame{};
      result.requestKeyFrame = true;
      return result;
    }
    // A frame still in progress is abandoned.
    frame_.timestamp = static_cast<int64_t>(ReadLE64(p + 1));
    frame_.hidden = p[0] == kFrameStartHidden;
    frame_.total = total;
    frame_.data.clear();
    // The reservation is bounded by the kMaxFrameTotal check above.
    frame_.data.reserve(total);
    frame_.data.insert(frame_.data.end(), p + kFrameHeaderSize, p + message.size());
  } else {
    // A continuation with no frame in progress (total 0) is ignored.
    if (frame_.total == 0) return result;
    frame_.data.insert(frame_.data.end(), p + 1, p + message.size());
  }
  // An overrun clears the frame and asks for a key frame. A zero total never completes here, so an
  // empty frame yields nothing.
  if (frame_.data.size() > frame_.total) {
    frame_ = Frame{};
    result.requestKeyFrame = true;
  } else if (frame_.total != 0 && frame_.data.size() == frame_.total) {
    VideoUnit item;
    item.timestamp = frame_.timestamp;
    item.kind = frame_.hidden ? VideoKind::HiddenFrame : VideoKind::Frame;
    item.payload = std::move(frame_.data);
    result.item = std::move(item);
    frame_ = Frame{};
  }
  return result;
}

VideoReassembly::Result VideoReassembly::FeedStill(std::string_view message) {
  const auto* p = reinterpret_cast<const uint8_t*>(message.data());
  Result result;
  if (p[0] == kStillStart) {
    if (message.size() < kStillHeaderSize) return result;
    const uint32_t total = ReadLE32(p + 13);
    const uint32_t uncompressed = ReadLE32(p + 9);
    // A refused still clears its accumulator without asking for a key frame, unlike a refused
    // frame.
    if (total > kMaxStillTotal || uncompressed > kMaxStillUncompressed) {
      still_ = Still{};
      return result;
    }
    still_.width = ReadLE32(p + 1);
    still_.height = ReadLE32(p + 5);
    still_.uncompressedSize = uncompressed;
    still_.total = total;
    still_.data.clear();
    still_.data.reserve(total);
    still_.data.insert(still_.data.end(), p + kStillHeaderSize, p + message.size());
  } else {
    if (still_.total == 0) return result;
    still_.data.insert(still_.data.end(), p + 1, p + message.size());
  }
  if (still_.data.size() > still_.total) {
    still_ = Still{};
  } else if (still_.total != 0 && still_.data.size() == still_.total) {
    VideoUnit item;
    item.kind = VideoKind::Still;
    item.width = still_.width;
    item.height = still_.height;
    item.uncompressedSize = still_.uncompressedSize;
    item.payload = std::move(still_.data);
    result.item = std::move(item);
    still_ = Still{};
  }
  return result;
}

}  // namespace morvanta
