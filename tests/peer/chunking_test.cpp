// Chunk layouts of the three senders and the receivers' reassembly with their
// limits.
#include "peer/chunking.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "support/fake_rtc.h"

namespace morvanta {
namespace {

// Deterministic test bytes: byte i is i*31 + seed + (i >> 16), cut to 8 bits. The i >> 16 term
// makes positions 65536 apart differ, because 65536*31 is a multiple of 256. For example, with
// seed 0 byte 0 is 0 and byte 65536 is 1, so a chunk copied from the wrong offset would not
// compare equal.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 16));
  return v;
}

// Runs a chunk producer with a sink that accepts every chunk and copies it into an owned string,
// in call order. It records a test failure if the producer reports false.
std::vector<std::string> Collect(const std::function<bool(const ChunkSink&)>& produce) {
  std::vector<std::string> chunks;
  EXPECT_TRUE(produce([&](std::string_view c) {
    chunks.emplace_back(c);
    return true;
  }));
  return chunks;
}

// Views a chunk's characters as bytes so the ReadLE helpers can decode its header fields.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Builds a raw message from literal header bytes followed by an optional body, for messages the
// senders would never produce, such as short or mismatched headers.
std::string Msg(std::initializer_list<uint8_t> head, const std::vector<uint8_t>& body = {}) {
  std::string s(head.begin(), head.end());
  s.append(body.begin(), body.end());
  return s;
}

// Hand-built 13-byte frame start: the type at offset 0, a little-endian 64-bit timestamp at 1 and
// a little-endian 32-bit announced total at 9, then the body. The total need not match the body,
// which lets edge cases announce more or less than they carry.
std::string FrameStart(uint8_t type, int64_t ts, uint32_t total, const std::vector<uint8_t>& body) {
  std::string s(13, '\0');
  s[0] = static_cast<char>(type);
  WriteLE64(reinterpret_cast<uint8_t*>(s.data()) + 1, static_cast<uint64_t>(ts));
  WriteLE32(reinterpret_cast<uint8_t*>(s.data()) + 9, total);
  s.append(body.begin(), body.end());
  return s;
}

// Hand-built 17-byte still start: marker 2, then little-endian width, height, uncompressed size
// and announced total at offsets 1, 5, 9 and 13, then the body.
std::string StillStart(uint32_t w, uint32_t h, uint32_t raw, uint32_t total, const std::vector<uint8_t>& body) {
  std::string s(17, '\0');
  s[0] = 2;
  auto* p = reinterpret_cast<uint8_t*>(s.data());
  WriteLE32(p + 1, w);
  WriteLE32(p + 5, h);
  WriteLE32(p + 9, raw);
  WriteLE32(p + 13, total);
  s.append(body.begin(), body.end());
  return s;
}

// Hand-built 6-byte clipboard start: offset 0 stays zero as the first-chunk marker, the kind byte
// sits at 1 and the little-endian announced total at 2.
std::string ClipStart(uint8_t kind, uint32_t total, const std::vector<uint8_t>& body) {
  std::string s(6, '\0');
  s[1] = static_cast<char>(kind);
  WriteLE32(reinterpret_cast<uint8_t*>(s.data()) + 2, total);
  s.append(body.begin(), body.end());
  return s;
}

// --- layouts ---------------------------------------------------------------------

TEST(ChunkLayout, PayloadSizesGiveTheExpectedChunkCounts) {
  struct Case {
    size_t payload;
    std::vector<size_t> bodies;  // payload bytes per chunk
  };
  // Each chunk carries at most 60000 payload bytes, so 130000 splits into 60000, 60000 and 10000.
  // An empty payload still yields one chunk holding only the header.
  const Case cases[] = {
      {0, {0}},
      {1, {1}},
      {60000, {60000}},
      {60001, {60000, 1}},
      {130000, {60000, 60000, 10000}},
      {180000, {60000, 60000, 60000}},
  };
  // All three senders are held to the same split of the payload; only their headers differ.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto payload = Pattern(c.payload);
    auto frame = Collect([&](const ChunkSink& s) { return ForEachFrameChunk(payload, 7, kFrameStart, s); });
    auto still = Collect([&](const ChunkSink& s) { return ForEachStillChunk(payload, 1, 2, 3, s); });
    auto clip = Collect([&](const ChunkSink& s) { return ForEachClipChunk('T', payload, s); });
    ASSERT_EQ(frame.size(), c.bodies.size());
    ASSERT_EQ(still.size(), c.bodies.size());
    ASSERT_EQ(clip.size(), c.bodies.size());
    for (size_t i = 0; i < c.bodies.size(); ++i) {
      // First chunks carry the full header: 13 bytes for frames, 17 for stills and 6 for
      // clipboard. Every later chunk has a one-byte marker, so for 60001 bytes the frame chunks
      // are 60013 and 2 bytes long.
      const size_t frameHead = i == 0 ? 13 : 1, stillHead = i == 0 ? 17 : 1, clipHead = i == 0 ? 6 : 1;
      EXPECT_EQ(frame[i].size(), frameHead + c.bodies[i]);
      EXPECT_EQ(still[i].size(), stillHead + c.bodies[i]);
      EXPECT_EQ(clip[i].size(), clipHead + c.bodies[i]);
      // The still layout has the largest header, so its 60017-byte first chunk is the one this
      // limit has to cover.
      EXPECT_LE(still[i].size(), kMaxChunkMessage);
      // Continuation markers are 1 for frames and clipboard and 3 for stills, which keeps still
      // continuations apart from frame continuations when both arrive on the video channel.
      if (i > 0) {
        EXPECT_EQ(frame[i][0], 1);
        EXPECT_EQ(still[i][0], 3);
        EXPECT_EQ(clip[i][0], 1);
      }
    }
  }
}

TEST(ChunkLayout, FirstChunkHeadersAreLittleEndian) {
  const auto payload = Pattern(70000);
  auto frame = Collect([&](const ChunkSink& s) {
    return ForEachFrameChunk(payload, -2, kFrameStartHidden, s);
  });
  const uint8_t* f = Bytes(frame[0]);
  EXPECT_EQ(f[0], 4);
  // A timestamp of -2 is written as its 64-bit two's-complement pattern.
  EXPECT_EQ(ReadLE64(f + 1), 0xFFFFFFFFFFFFFFFEull);
  // The announced total is the whole payload, 70000, not the 60000 bytes carried in this chunk.
  EXPECT_EQ(ReadLE32(f + 9), 70000u);
  // The payload is split at 60000: the first chunk's body follows its 13-byte header, and the
  // second's follows its one-byte marker.
  EXPECT_EQ(std::string(frame[0].substr(13)), std::string(payload.begin(), payload.begin() + 60000));
  EXPECT_EQ(std::string(frame[1].substr(1)), std::string(payload.begin() + 60000, payload.end()));

  auto still = Collect([&](const ChunkSink& s) { return ForEachStillChunk(payload, 1920, 1080, 8294400, s); });
  const uint8_t* st = Bytes(still[0]);
  EXPECT_EQ(st[0], 2);
  EXPECT_EQ(ReadLE32(st + 1), 1920u);
  EXPECT_EQ(ReadLE32(st + 5), 1080u);
  EXPECT_EQ(ReadLE32(st + 9), 8294400u);
  EXPECT_EQ(ReadLE32(st + 13), 70000u);

  auto clip = Collect([&](const ChunkSink& s) { return ForEachClipChunk('D', payload, s); });
  const uint8_t* c = Bytes(clip[0]);
  // Clipboard first chunks start with a zero marker, with the kind in the second byte.
  EXPECT_EQ(c[0], 0);
  EXPECT_EQ(c[1], 'D');
  EXPECT_EQ(ReadLE32(c + 2), 70000u);
}

TEST(ChunkLayout, ARefusedChunkStopsThePayload) {
  const auto payload = Pattern(200000);
  int calls = 0;
  // The sink accepts the first chunk and refuses the second (calls becomes 2, and 2 < 2 is false).
  // The producer must stop there and return false, even though 200000 bytes would need four
  // chunks.
  EXPECT_FALSE(ForEachFrameChunk(payload, 0, kFrameStart, [&](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

TEST(ChunkSenders, SendBinaryMessagesOnTheChannel) {
  testing::FakeDataChannel ch("video", /*open=*/true);
  const auto payload = Pattern(130000);
  // 130000 bytes gives three frame chunks and three still chunks, six messages in all, each sent
  // as binary.
  ASSERT_TRUE(SendFrameChunks(ch, payload, 5, kFrameStart));
  ASSERT_TRUE(SendStillChunks(ch, payload, 4, 4, 64));
  auto sent = ch.SentMessages();
  ASSERT_EQ(sent.size(), 6u);
  for (const auto& m : sent) EXPECT_TRUE(m.binary);

  // This channel is never opened, so the sender reports failure.
  testing::FakeDataChannel closed("video");
  EXPECT_FALSE(SendFrameChunks(closed, payload, 5, kFrameStart));
}

// --- clipboard sender's flow control ----------------------------------------------

TEST(ClipSender, WaitsWhileTheChannelIsBackedUp) {
  testing::FakeDataChannel ch("clip", true);
  // The buffer starts 3000 bytes above the level named in the comment below and drains 1000 bytes
  // per buffered-amount query. The chunk is sent only after at least four queries: three waits and
  // the one that finds room.
  ch.buffered = 4000000 + 3 * 1000;
  ch.drainPerQuery = 1000;  // three waits before it drops to the high-water mark
  ASSERT_TRUE(SendClipChunks(ch, 'T', Pattern(10)));
  EXPECT_EQ(ch.SentMessages().size(), 1u);
  EXPECT_GE(ch.bufferedQueries.load(), 4);
}

TEST(ClipSender, SendsAnywayAfterTheLastWait) {
  testing::FakeDataChannel ch("clip", true);
  // With 9000000 bytes buffered and a zero pause, each chunk waits maxWaits times and is then sent
  // anyway.
  ch.buffered = 9000000;
  ClipFlowControl flow;
  flow.pause = std::chrono::milliseconds(0);
  flow.maxWaits = 5;
  // 120001 bytes makes three chunks (60000, 60000 and 1), so five queries each gives 15.
  ASSERT_TRUE(SendClipChunks(ch, 'T', Pattern(120001), flow));
  EXPECT_EQ(ch.SentMessages().size(), 3u);
  // Each chunk waits five times, then goes out.
  EXPECT_EQ(ch.bufferedQueries.load(), 3 * 5);
}

TEST(ClipSender, AbandonsThePayloadWhenTheChannelCloses) {
  testing::FakeDataChannel ch("clip", true);
  // The channel closes right after the first message. Of the four chunks 200000 bytes would need,
  // only one goes out, and the send reports failure.
  ch.afterSend = [](testing::FakeDataChannel& c) { c.SetOpen(false); };
  EXPECT_FALSE(SendClipChunks(ch, 'D', Pattern(200000)));
  EXPECT_EQ(ch.SentMessages().size(), 1u);
}

// --- clipboard reassembly ----------------------------------------------------------

TEST(ClipReasm, ReassemblesWhatTheSenderCut) {
  // 250000 bytes is five chunks. 0 is a lone 6-byte header announcing 0, which the clipboard
  // reassembler still delivers.
  for (size_t n : {size_t{0}, size_t{1}, size_t{60000}, size_t{60001}, size_t{250000}}) {
    SCOPED_TRACE(n);
    const auto payload = Pattern(n, 9);
    Reasm r;
    std::optional<Reasm::Completed> done;
    int completions = 0;
    ASSERT_TRUE(ForEachClipChunk('T', payload, [&](std::string_view c) {
      // Only the chunk that completes the announced total yields a value, so exactly one
      // completion is expected per payload.
      if (auto got = r.Feed(c, kMaxClipTotal)) {
        done = std::move(got);
        ++completions;
      }
      return true;
    }));
    ASSERT_EQ(completions, 1);
    EXPECT_EQ(done->kind, 'T');
    EXPECT_EQ(done->payload, payload);
    // After delivery the reassembler is idle again.
    EXPECT_FALSE(r.active);
  }
}

TEST(ClipReasm, EdgeCases) {
  const auto body = Pattern(10);
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    bool delivered;
    size_t size;
  };
  // Ten body bytes against an announced total of 5.
  std::string overrun = ClipStart('T', 5, body);
  // Each case says whether one payload is delivered and its size. Any non-zero first byte is a
  // continuation: 7 followed by 'x' and 'y' completes 10 + 2 = 12. A continuation that takes the
  // count past the total (10 + 2 > 11) drops the payload. A new first chunk discards the old
  // payload and completes with its own 10 bytes. A stray continuation after completion is ignored.
  const Case cases[] = {
      {"empty message", {""}, false, 0},
      {"first chunk shorter than the header", {Msg({0, 'T', 1, 0, 0})}, false, 0},
      {"continuation before any first chunk", {Msg({1}, body)}, false, 0},
      {"any non-zero continuation marker", {ClipStart('T', 12, body), Msg({7, 'x', 'y'})}, true, 12},
      {"more bytes than announced", {overrun}, false, 0},
      {"overrun by a continuation", {ClipStart('T', 11, body), Msg({1, 'a', 'b'})}, false, 0},
      {"a new first chunk restarts", {ClipStart('T', 100, body), ClipStart('D', 10, body)}, true, 10},
      {"continuation after completion", {ClipStart('T', 10, body), Msg({1, 'z'})}, true, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh reassembler per case, so no state carries over between cases.
    Reasm r;
    std::optional<Reasm::Completed> last;
    int completions = 0;
    for (const auto& m : c.messages) {
      if (auto got = r.Feed(m, kMaxClipTotal)) {
        last = std::move(got);
        ++completions;
      }
    }
    EXPECT_EQ(completions, c.delivered ? 1 : 0);
    if (c.delivered) {
      EXPECT_EQ(last->payload.size(), c.size);
    }
  }
}

TEST(ClipReasm, RefusesMoreThanTheLimitAndIgnoresItsContinuations) {
  Reasm r;
  // A start announcing one byte over the limit is refused before any buffer is reserved, so
  // capacity stays 0.
  EXPECT_FALSE(r.Feed(ClipStart('T', kMaxClipTotal + 1, Pattern(100)), kMaxClipTotal));
  EXPECT_FALSE(r.active);
  EXPECT_EQ(r.buffer.capacity(), 0u);
  std::string cont = Msg({1}, Pattern(60000));
  // 300 continuations of 60000 bytes, 18000000 in all, are dropped because no payload is active,
  // and nothing accumulates.
  for (int i = 0; i < 300; ++i) EXPECT_FALSE(r.Feed(cont, kMaxClipTotal));
  EXPECT_TRUE(r.buffer.empty());

  // Exactly the limit is accepted.
  const auto payload = Pattern(kMaxClipTotal);
  int completions = 0;
  // The same reassembler then takes a payload of exactly the limit, showing the refusal left it
  // usable.
  ForEachClipChunk('D', payload, [&](std::string_view c) {
    if (auto got = r.Feed(c, kMaxClipTotal)) {
      EXPECT_EQ(got->payload, payload);
      ++completions;
    }
    return true;
  });
  EXPECT_EQ(completions, 1);
}

// --- video reassembly --------------------------------------------------------------

struct VideoRun {
  // Units delivered, in completion order.
  std::vector<VideoUnit> items;
  // Count of results that asked the sender for a key frame.
  int keyRequests = 0;
};

// Feeds each message in order, counting every result that requests a key frame and moving out
// every completed unit.
VideoRun FeedAll(VideoReassembly& v, const std::vector<std::string>& messages) {
  VideoRun run;
  for (const auto& m : messages) {
    auto r = v.Feed(m);
    if (r.requestKeyFrame) ++run.keyRequests;
    if (r.item) run.items.push_back(std::move(*r.item));
  }
  return run;
}

// Cuts a payload with the frame sender, so reassembly is checked against the real layout.
std::vector<std::string> FrameMessages(const std::vector<uint8_t>& payload, int64_t ts, uint8_t type) {
  return Collect([&](const ChunkSink& s) { return ForEachFrameChunk(payload, ts, type, s); });
}

TEST(VideoReassembly, FramesAndStillsRoundTrip) {
  VideoReassembly v;
  const auto frame = Pattern(130000, 1);
  const auto still = Pattern(200000, 2);
  auto run = FeedAll(v, FrameMessages(frame, 123456789, kFrameStart));
  ASSERT_EQ(run.items.size(), 1u);
  EXPECT_EQ(run.items[0].kind, VideoKind::Frame);
  // The 64-bit timestamp survives the round trip unchanged.
  EXPECT_EQ(run.items[0].timestamp, 123456789);
  EXPECT_EQ(run.items[0].payload, frame);

  run = FeedAll(v, FrameMessages(frame, 5, kFrameStartHidden));
  ASSERT_EQ(run.items.size(), 1u);
  EXPECT_EQ(run.items[0].kind, VideoKind::HiddenFrame);

  // A still carries no timestamp, reported as 0, but brings its width, height and uncompressed
  // size from the 17-byte header.
  run = FeedAll(v, Collect([&](const ChunkSink& s) { return ForEachStillChunk(still, 640, 480, 1228800, s); }));
  ASSERT_EQ(run.items.size(), 1u);
  EXPECT_EQ(run.items[0].kind, VideoKind::Still);
  EXPECT_EQ(run.items[0].timestamp, 0);
  EXPECT_EQ(run.items[0].width, 640u);
  EXPECT_EQ(run.items[0].height, 480u);
  EXPECT_EQ(run.items[0].uncompressedSize, 1228800u);
  EXPECT_EQ(run.items[0].payload, still);
  // None of these complete, well-formed units triggers a key-frame request.
  EXPECT_EQ(run.keyRequests, 0);
}

TEST(VideoReassembly, FrameAndStillAccumulatorsAreIndependent) {
  VideoReassembly v;
  const auto frame = Pattern(90000, 3);
  const auto still = Pattern(90000, 4);
  // 90000 bytes is two chunks each. Interleaving frame and still chunks shows that each kind keeps
  // its own accumulator. The frame completes at the third message and the still at the fourth, so
  // the items come out in that order.
  auto f = FrameMessages(frame, 1, kFrameStart);
  auto s = Collect([&](const ChunkSink& sink) { return ForEachStillChunk(still, 1, 1, 4, sink); });
  auto run = FeedAll(v, {f[0], s[0], f[1], s[1]});
  ASSERT_EQ(run.items.size(), 2u);
  EXPECT_EQ(run.items[0].payload, frame);
  EXPECT_EQ(run.items[1].payload, still);
}

TEST(VideoReassembly, EdgeCases) {
  const auto body = Pattern(20);
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    size_t delivered;
    int keyRequests;
  };
  // Each case gives units delivered and key-frame requests. A frame start below 13 bytes or a
  // still start below 17 is ignored. A frame announcing 0 is never delivered, but one announcing 0
  // with 20 bytes overruns and asks for a key frame. Marker 9 continues a frame (20 + 5 = 25). A
  // new start silently drops an unfinished frame. Frame refusals ask for a key frame, while still
  // refusals and overruns never do. Announcing exactly a limit is accepted but stays incomplete.
  const Case cases[] = {
      {"empty message", {""}, 0, 0},
      {"frame start shorter than its header", {FrameStart(0, 1, 0, {}).substr(0, 12)}, 0, 0},
      {"frame of total 0 is never delivered", {FrameStart(0, 1, 0, {})}, 0, 0},
      {"total 0 with bytes overruns", {FrameStart(0, 1, 0, body)}, 0, 1},
      {"continuation before any frame", {Msg({1}, body)}, 0, 0},
      {"unknown first byte continues a frame", {FrameStart(0, 1, 25, body), Msg({9, 1, 2, 3, 4, 5})}, 1, 0},
      {"new start abandons the old frame without a request",
       {FrameStart(0, 1, 1000, body), FrameStart(4, 2, 20, body)},
       1,
       0},
      {"more than announced", {FrameStart(0, 1, 30, body), Msg({1}, body)}, 0, 1},
      {"frame above 8 MiB refused", {FrameStart(0, 1, kMaxFrameTotal + 1, body), Msg({1}, body)}, 0, 1},
      {"frame of exactly 8 MiB announced is collected", {FrameStart(0, 1, kMaxFrameTotal, body)}, 0, 0},
      {"still start of 16 bytes ignored", {StillStart(1, 1, 1, 0, {}).substr(0, 16)}, 0, 0},
      {"still header alone, total 0: nothing", {StillStart(1, 1, 1, 0, {})}, 0, 0},
      {"still continuation before any still", {Msg({3}, body)}, 0, 0},
      {"still above 24 MiB refused without a request", {StillStart(1, 1, 1, kMaxStillTotal + 1, body)}, 0, 0},
      {"still unpacking above 48 MiB refused", {StillStart(1, 1, kMaxStillUncompressed + 1, 20, body)}, 0, 0},
      {"still at both limits is accepted",
       {StillStart(1, 1, kMaxStillUncompressed, kMaxStillTotal, body)},
       0,
       0},
      {"still overrun dropped without a request", {StillStart(1, 1, 1, 10, body)}, 0, 0},
      {"exact still delivered", {StillStart(1, 1, 1, 20, body)}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh reassembler per case.
    VideoReassembly v;
    auto run = FeedAll(v, c.messages);
    EXPECT_EQ(run.items.size(), c.delivered);
    EXPECT_EQ(run.keyRequests, c.keyRequests);
  }
}

TEST(VideoReassembly, RefusedFrameDropsItsContinuationsUntilTheNextStart) {
  VideoReassembly v;
  // A start one byte over the frame limit, then five 60000-byte continuations, then a valid
  // 100-byte frame. Only the refusal asks for a key frame. The continuations are dropped without
  // further requests, and the next start is reassembled normally.
  std::vector<std::string> messages = {FrameStart(0, 1, kMaxFrameTotal + 1, Pattern(100))};
  for (int i = 0; i < 5; ++i) messages.push_back(Msg({1}, Pattern(60000)));
  auto next = Pattern(100, 5);
  messages.push_back(FrameStart(0, 2, 100, next));
  auto run = FeedAll(v, messages);
  EXPECT_EQ(run.keyRequests, 1);
  ASSERT_EQ(run.items.size(), 1u);
  EXPECT_EQ(run.items[0].payload, next);
}

}  // namespace
}  // namespace morvanta
