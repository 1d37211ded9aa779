#pragma once
// H.264 encoders behind one interface, and the frame they take. Every call on
// an encoder comes from one thread (the host's stream thread).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace morvanta {

// Produces the frame as contiguous NV12 in system memory, or null.
//
// NV12 here is one buffer of width * height * 3 / 2 bytes: the Y plane
// (stride = width) followed by the interleaved UV plane (stride = width,
// height / 2 rows). Colours are BT.601, limited range (Y 16..235).
class Nv12Provider {
 public:
  virtual const uint8_t* Nv12() = 0;

 protected:
  ~Nv12Provider() = default;
};

// One converted frame as handed to an encoder.
struct EncoderInput {
  // The GPU surface holding the frame (GPU path only; null on the CPU path).
  const void* texture = nullptr;
  Nv12Provider* provider = nullptr;

  const uint8_t* Nv12() const { return provider ? provider->Nv12() : nullptr; }
};

class IEnc {
 public:
  virtual ~IEnc() = default;
  // A description for the log.
  virtual std::string Name() const = 0;
  // Appends one access unit in Annex B form to `out` (cleared by the caller);
  // false when there is no output for this frame (a skipped frame, a missing
  // picture or a failure). `outTimestampUs` receives the timestamp of the
  // bytes produced.
  virtual bool Encode(const EncoderInput& frame, int64_t timestampUs, bool forceIdr,
                      std::vector<uint8_t>& out, int64_t& outTimestampUs) = 0;
  // Takes effect for the following frames.
  virtual void SetBitrate(int32_t bitsPerSecond) = 0;
};

// Builds an encoder of the given size and bit rate; null on failure.
using EncoderFactory = std::function<std::unique_ptr<IEnc>(int32_t width, int32_t height, int32_t bitrate)>;

// OpenH264's tuning. None of it changes what a viewer receives (constrained
// baseline, Annex B, one access unit per frame, IDR only when forced, no
// B-frames): each is a trade of encode time against quality and bytes, chosen
// by measurement (bench/host's encoder settings bench).
enum class Tristate { Default, Off, On };  // Default: the library's own choice
struct OpenH264Settings {
  bool screenContent = true;  // screen-content usage (else camera video)
  int slices = 4;
  int threads = 4;
  int complexity = 0;  // 0 low, 1 medium, 2 high
  bool frameSkip = true;
  Tristate sceneChange = Tristate::Default;
  Tristate backgroundDetection = Tristate::Default;
  Tristate adaptiveQuant = Tristate::Default;
  Tristate longTermReference = Tristate::Default;
};
// The settings the product uses.
OpenH264Settings ChosenOpenH264Settings();

// The software encoder (OpenH264); null (after logging "[enc] OpenH264 init
// failed") when the library refuses the configuration.
std::unique_ptr<IEnc> CreateOpenH264Encoder(int32_t width, int32_t height, int32_t bitrate);
std::unique_ptr<IEnc> CreateOpenH264EncoderWith(int32_t width, int32_t height, int32_t bitrate,
                                                const OpenH264Settings& settings);

}  // namespace morvanta
