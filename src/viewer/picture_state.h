#pragma once
// The picture shared between the decode thread (writer) and the UI thread
// (painter), and the per-second counters shown in the title.
//
// Pictures move by swapping buffers, never by copying: the decode thread
// converts into a buffer of its own and swaps it in under the frame's mutex;
// the painter swaps the newest picture out into its paint buffer. Three
// buffers circulate and none is reallocated while the picture size stays.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace morvanta {

struct ViewerFrame {
  std::mutex mutex;
  std::vector<uint8_t> bgra;  // top-down BGRA, 4 × width × height
  int32_t width = 0;          // 0 until the first picture
  int32_t height = 0;
  uint64_t sequence = 0;      // +1 for every picture swapped in
  int64_t timestamp = 0;      // the host's capture time of the picture (0: a still)
};

// The painter's own copy of the newest picture.
struct PaintFrame {
  std::vector<uint8_t> bgra;
  int32_t width = 0;
  int32_t height = 0;
  uint64_t sequence = 0;
  int64_t timestamp = 0;
};

// Swaps a newer picture into `paint` (the frame keeps `paint`'s old buffer,
// which the decode thread reuses). True when `paint` changed.
bool TakeNewestPicture(ViewerFrame& frame, PaintFrame& paint);

// Swaps `buffer` in as the current picture; `buffer` gets the previous one.
void PublishPicture(ViewerFrame& frame, std::vector<uint8_t>& buffer, int32_t width, int32_t height,
                    int64_t timestamp);

struct ViewerCounters {
  std::atomic<int64_t> frames{0};        // decoded, shown or withheld
  std::atomic<int64_t> bytes{0};         // payload bytes taken from the queue
  std::atomic<int64_t> latencySum{0};    // µs, viewer wall clock − host timestamp
  std::atomic<int64_t> latencyCount{0};
  std::atomic<int64_t> decodeMicros{0};  // decode and conversion of shown pictures
  std::atomic<int64_t> totalFrames{0};   // for the whole process
};

struct ViewerPicture {
  ViewerFrame frame;
  std::atomic<bool> stillShown{false};
  // A repaint was requested and has not started; keeps the decode thread from
  // flooding the window with repaint requests.
  std::atomic<bool> paintPending{false};
  ViewerCounters counters;
};

}  // namespace morvanta
