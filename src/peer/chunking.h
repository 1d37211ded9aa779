#pragma once
// Chunked payloads on the binary channels: video frames and lossless stills on
// "video", clipboard contents on "clip". Each payload is one first chunk with a
// small header (carrying the total length) followed by continuation chunks of
// at most kChunkPayload bytes each; receivers collect chunks up to the
// announced total, with hard limits on what they accept.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>


namespace morvanta {

namespace rtc {
class DataChannel;
}

inline constexpr size_t kChunkPayload = 60000;
inline constexpr size_t kFrameHeaderSize = 13;
inline constexpr size_t kStillHeaderSize = 17;
inline constexpr size_t kClipHeaderSize = 6;
// The longest message any sender produces (a still's first chunk).
inline constexpr size_t kMaxChunkMessage = kStillHeaderSize + kChunkPayload;

// Largest totals a receiver accepts.
inline constexpr uint32_t kMaxFrameTotal = 0x800000;          // 8 MiB
inline constexpr uint32_t kMaxStillTotal = 0x1800000;         // 24 MiB
inline constexpr uint32_t kMaxStillUncompressed = 0x3000000;  // 48 MiB
inline constexpr uint32_t kMaxClipTotal = 0x1000000;          // 16 MiB

// First-byte markers on the video channel.
inline constexpr uint8_t kFrameStart = 0;
inline constexpr uint8_t kFrameContinue = 1;
inline constexpr uint8_t kStillStart = 2;
inline constexpr uint8_t kStillContinue = 3;
// A frame the viewer decodes but does not show while a still is on screen.
inline constexpr uint8_t kFrameStartHidden = 4;

// One complete unit of the video channel: a frame or a lossless still.
enum class VideoKind : int32_t {
  Frame = 0,        // a frame that started with type 0: decode and show
  HiddenFrame = 1,  // a frame that started with type 4: decode, not shown over a still
  Still = 2,        // a lossless still
};

struct VideoUnit {
  VideoKind kind = VideoKind::Frame;
  int64_t timestamp = 0;  // the host's capture time in microseconds; 0 for a still
  std::vector<uint8_t> payload;
  // Stills only (0 for frames).
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t uncompressedSize = 0;
};

// Receives one chunk (a binary message); false stops the sending.
using ChunkSink = std::function<bool(std::string_view chunk)>;

// Cut a payload into its chunks, in order, and hand each to `sink`. False when
// the payload is too long for the 32-bit total or the sink refused a chunk
// (the rest of the payload is then not produced: it could not be reassembled).
bool ForEachFrameChunk(std::span<const uint8_t> payload, int64_t timestamp, uint8_t type, const ChunkSink& sink);
bool ForEachStillChunk(std::span<const uint8_t> payload, uint32_t width, uint32_t height, uint32_t uncompressedSize,
                       const ChunkSink& sink);
bool ForEachClipChunk(uint8_t kind, std::span<const uint8_t> payload, const ChunkSink& sink);

// The senders. Frame and still chunks go out at once (the stream loop paces
// them); `type` is kFrameStart or kFrameStartHidden.
bool SendFrameChunks(rtc::DataChannel& channel, std::span<const uint8_t> payload, int64_t timestamp, uint8_t type);
bool SendStillChunks(rtc::DataChannel& channel, std::span<const uint8_t> payload, uint32_t width, uint32_t height,
                     uint32_t uncompressedSize);

// Flow control of the clipboard sender: before each chunk, while the channel
// holds more than `highWater` bytes, wait `pause`, at most `maxWaits` times,
// then send anyway.
struct ClipFlowControl {
  uint64_t highWater = 4000000;
  std::chrono::milliseconds pause{2};
  int maxWaits = 5000;
};
// Runs on the clipboard sender's own thread. Gives up (false) when the channel
// is no longer open or refuses a chunk.
bool SendClipChunks(rtc::DataChannel& channel, uint8_t kind, std::span<const uint8_t> payload,
                    const ClipFlowControl& flow = {});

// The clipboard channel's reassembly state.
struct Reasm {
  struct Completed {
    uint8_t kind = 0;
    std::vector<uint8_t> payload;
  };

  std::vector<uint8_t> buffer;
  uint8_t kind = 0;
  uint32_t total = 0;
  bool active = false;

  // Feeds one binary message; returns the payload it completes, if any.
  std::optional<Completed> Feed(std::string_view message, uint32_t maxTotal);
};

// The viewer's video channel receiver: one accumulator for frames and one for
// stills. A total of 0 means that none is in progress.
class VideoReassembly {
 public:
  struct Result {
    std::optional<VideoUnit> item;  // a complete frame or still
    bool requestKeyFrame = false;    // the frame was refused or overran
  };

  Result Feed(std::string_view message);

 private:
  struct Frame {
    int64_t timestamp = 0;
    bool hidden = false;
    uint32_t total = 0;
    std::vector<uint8_t> data;
  };
  struct Still {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t uncompressedSize = 0;
    uint32_t total = 0;
    std::vector<uint8_t> data;
  };

  Result FeedFrame(std::string_view message);
  Result FeedStill(std::string_view message);

  Frame frame_;
  Still still_;
};

}  // namespace morvanta
