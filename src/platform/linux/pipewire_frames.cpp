// PipeWire video frames on libpipewire-0.3's thread loop.
#include "platform/linux/pipewire_frames.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

namespace morvanta {
namespace {

// Upper bound on the damage regions requested per buffer; it sizes the VideoDamage metadata.
constexpr int kMaxDamageRegions = 16;

// Holds the thread loop's lock for its scope, as PipeWire objects on a thread loop may only be
// touched under it from other threads.
class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
  ~LoopLock() { pw_thread_loop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* loop_;
};

// Receives one PipeWire video stream on its own loop thread. That thread copies the newest buffer
// into ready_ under mutex_ and signals changed_. Take waits on it from the capture side and swaps
// pixel buffers, so the two sides keep reusing two allocations.
class PipeWireStreamFrames final : public PipeWireFrames {
 public:
  ~PipeWireStreamFrames() override {
    // The loop stops first, so no callback runs while the objects go.
    if (loop_) pw_thread_loop_stop(loop_);
    if (stream_) pw_stream_destroy(stream_);
    if (core_) pw_core_disconnect(core_);
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
  }

  // Builds the loop, context, core and stream in that order. On a failure, whatever was already
  // made stays in the members and the destructor frees it.
  bool Connect(uint32_t nodeId, std::string& error) {
    loop_ = pw_thread_loop_new("mr-pipewire", nullptr);
    if (!loop_) return Fail("no PipeWire loop", error);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_) return Fail("no PipeWire context", error);
    // The loop thread runs before anything connects, so all that follows happens under its lock.
    if (pw_thread_loop_start(loop_) < 0) return Fail("the PipeWire thread did not start", error);

    LoopLock lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_) return Fail(std::string("no PipeWire daemon: ") + strerror(errno), error);
    stream_ = pw_stream_new(core_, "morvanta-screen",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream_) return Fail("no PipeWire stream", error);
    // One static events table serves every instance; each lambda gets its instance back through
    // the data pointer given to pw_stream_add_listener.
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* self, pw_stream_state, pw_stream_state state, const char* message) {
        static_cast<PipeWireStreamFrames*>(self)->OnState(state, message);
      };
      e.param_changed = [](void* self, uint32_t id, const spa_pod* param) {
        static_cast<PipeWireStreamFrames*>(self)->OnParam(id, param);
      };
      e.process = [](void* self) { static_cast<PipeWireStreamFrames*>(self)->OnProcess(); };
      return e;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);

    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    // Offers BGRx (listed first, the default) or BGRA at any size up to 16384x16384 and at up to
    // 60 frames per second.
    spa_rectangle defaultSize{1920, 1080}, minSize{1, 1}, maxSize{16384, 16384};
    spa_fraction defaultRate{30, 1}, minRate{0, 1}, maxRate{60, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &minRate, &maxRate)));
    // AUTOCONNECT links the stream to the given node, and MAP_BUFFERS has PipeWire map memory
    // buffers so CopyFrame can read data.data.
    const int result = pw_stream_connect(
        stream_, PW_DIRECTION_INPUT, nodeId,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    if (result < 0) return Fail(std::string("PipeWire stream connect: ") + spa_strerror(result), error);
    return true;
  }

  // Waits up to timeoutMs (a negative value counts as 0) for a fresh frame or an error; an error
  // wins over a frame pending at the same time.
  Wait Take(PipeWireFrame& frame, int timeoutMs) override {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                      [&] { return fresh_ || !error_.empty(); });
    if (!error_.empty()) return Wait::Failed;
    if (!fresh_) return Wait::Timeout;
    // Swapping hands the caller the pixels and leaves its old buffer as ready_'s spare, so
    // CopyFrame's resize can reuse that memory.
    std::swap(frame.pixels, ready_.pixels);
    frame.width = ready_.width;
    frame.height = ready_.height;
    // Takes all damage gathered since the last Take and leaves the list empty for the next one.
    frame.damage = std::move(pendingDamage_);
    pendingDamage_.clear();
    fresh_ = false;
    return Wait::Frame;
  }

  std::string Error() const override {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  static bool Fail(std::string text, std::string& error) {
    error = std::move(text);
    return false;
  }

  // Keeps only the first error, and wakes any Take that is waiting.
  void SetError(std::string text) {
    std::lock_guard lock(mutex_);
    if (error_.empty()) error_ = std::move(text);
    changed_.notify_all();
  }

  void OnState(pw_stream_state state, const char* message) {
    if (state == PW_STREAM_STATE_STREAMING) streamed_ = true;
    if (state == PW_STREAM_STATE_ERROR) {
      SetError(std::string("PipeWire stream error: ") + (message ? message : "unknown"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED && streamed_) {
      SetError("the desktop's screen-cast stream ended");
    }
  }

  // Runs when the format is fixed: it records the size, then asks for mappable buffers with header
  // and damage metadata.
  void OnParam(uint32_t id, const spa_pod* param) {
    if (!param || id != SPA_PARAM_Format) return;
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
      return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    if (info.format != SPA_VIDEO_FORMAT_BGRx && info.format != SPA_VIDEO_FORMAT_BGRA) {
      SetError("the desktop offers no BGRx or BGRA picture");
      return;
    }
    width_ = static_cast<int32_t>(info.size.width);
    height_ = static_cast<int32_t>(info.size.height);

    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[3];
    // Memory the process can map; DMA-BUF is left out (no GPU to read it).
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    // Makes room for one to sixteen damage regions, sixteen preferred.
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * kMaxDamageRegions, sizeof(spa_meta_region),
                                 sizeof(spa_meta_region) * kMaxDamageRegions)));
    pw_stream_update_params(stream_, params, 3);
  }

  // Runs on the loop thread when buffers are ready.
  void OnProcess() {
    pw_buffer* newest = nullptr;
    // Only the newest buffer matters; older ones go straight back.
    while (pw_buffer* next = pw_stream_dequeue_buffer(stream_)) {
      // Each older buffer is requeued as soon as a newer one is dequeued, so at most one is held.
      if (newest) pw_stream_queue_buffer(stream_, newest);
      newest = next;
    }
    if (!newest) return;
    CopyFrame(*newest->buffer);
    pw_stream_queue_buffer(stream_, newest);
  }

  void CopyFrame(const spa_buffer& buffer) {
    // Skips buffers that come before the format has set a size.
    if (buffer.n_datas < 1 || width_ <= 0 || height_ <= 0) return;
    if (auto* header = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(&buffer, SPA_META_Header,
                                                                               sizeof(spa_meta_header)));
        header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) {
      return;
    }
    const spa_data& data = buffer.datas[0];
    // No picture (a cursor-only update) or memory not mapped (DMA-BUF).
    if (!data.data || !data.chunk || data.chunk->size == 0) return;
    const uint64_t rowBytes = uint64_t(width_) * 4;
    const int64_t stride = data.chunk->stride;
    // The offset wraps within maxsize (at least 1, so nothing divides by zero). The check below
    // then needs stride*(height-1)+rowBytes bytes after it; e.g. width 1920, stride 7680 and 1080
    // rows need 8,294,400 bytes.
    const uint64_t offset = data.chunk->offset % std::max<uint32_t>(data.maxsize, 1);
    if (stride < int64_t(rowBytes) || offset + uint64_t(stride) * (height_ - 1) + rowBytes > data.maxsize) return;
    const auto* source = static_cast<const uint8_t*>(data.data) + offset;

    std::vector<PixelRect> damage;
    const PixelRect whole{0, 0, width_, height_};
    if (auto* meta = spa_buffer_find_meta(&buffer, SPA_META_VideoDamage)) {
      spa_meta_region* region;
      spa_meta_for_each(region, meta) {
        // A region list ends at its first entry that is not valid.
        if (!spa_meta_region_is_valid(region)) break;
        // Each region is clipped to the picture, with its size capped at 2^20 before it is added
        // to the int32 position.
        const PixelRect r = Intersect(
            whole, {region->region.position.x, region->region.position.y,
                    region->region.position.x + static_cast<int32_t>(std::min<uint32_t>(region->region.size.width, 1u << 20)),
                    region->region.position.y + static_cast<int32_t>(std::min<uint32_t>(region->region.size.height, 1u << 20))});
        if (!r.Empty()) damage.push_back(r);
      }
    } else {
      // Without damage metadata the whole picture counts as changed.
      damage.push_back(whole);
    }

    std::lock_guard lock(mutex_);
    // A new size, or a first frame, changes everything.
    if (ready_.width != width_ || ready_.height != height_) damage = {whole};
    ready_.pixels.resize(rowBytes * height_);
    for (int32_t y = 0; y < height_; ++y) {
      std::memcpy(ready_.pixels.data() + rowBytes * y, source + stride * y, rowBytes);
    }
    ready_.width = width_;
    ready_.height = height_;
    // Changes add up until the reader takes a frame.
    pendingDamage_.insert(pendingDamage_.end(), damage.begin(), damage.end());
    // Past 64 gathered rectangles the list collapses to the whole picture, which bounds its growth
    // while the reader falls behind.
    if (pendingDamage_.size() > 64) pendingDamage_ = {whole};
    fresh_ = true;
    changed_.notify_all();
  }

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  // Loop thread only.
  int32_t width_ = 0;
  int32_t height_ = 0;
  bool streamed_ = false;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  PipeWireFrame ready_;  // the newest frame, or the spare buffer once taken
  std::vector<PixelRect> pendingDamage_;
  bool fresh_ = false;
  std::string error_;
};

}  // namespace

// pw_init runs once per process, even when captures connect from several threads. A failed
// Connect's partly built object is freed by its destructor when the unique_ptr goes.
std::unique_ptr<PipeWireFrames> ConnectPipeWireFrames(uint32_t nodeId, std::string& error) {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
  auto frames = std::make_unique<PipeWireStreamFrames>();
  if (!frames->Connect(nodeId, error)) return nullptr;
  return frames;
}

}  // namespace morvanta
