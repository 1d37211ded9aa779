// The software encoder: OpenH264 tuned for screen content in real time.
#include <libyuv/planar_functions.h>
#include <wels/codec_api.h>

#include <cstring>

#include "codec/video_encoder.h"
#include "core/log.h"

namespace morvanta {
namespace {

constexpr float kFrameRate = 60.0f;

void Apply(Tristate value, bool& field) {
  if (value != Tristate::Default) field = value == Tristate::On;
}

class OpenH264Enc final : public IEnc {
 public:
  OpenH264Enc(ISVCEncoder* encoder, int32_t width, int32_t height)
      : encoder_(encoder),
        width_(width),
        height_(height),
        chroma_(static_cast<size_t>(width) * static_cast<size_t>(height) / 2) {}
  ~OpenH264Enc() override {
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
  }

  std::string Name() const override { return "OpenH264 (software)"; }

  bool Encode(const EncoderInput& frame, int64_t timestampUs, bool forceIdr, std::vector<uint8_t>& out,
              int64_t& outTimestampUs) override {
    const uint8_t* nv12 = frame.Nv12();
    if (!nv12) return false;
    const size_t lumaSize = static_cast<size_t>(width_) * static_cast<size_t>(height_);
    // The library takes planar chroma only; the luma plane is the same in
    // both layouts and is read where it is (the library copies its input and
    // never writes it, although its interface is not const).
    uint8_t* y = const_cast<uint8_t*>(nv12);
    uint8_t* u = chroma_.data();
    uint8_t* v = u + lumaSize / 4;
    libyuv::SplitUVPlane(nv12 + lumaSize, width_, u, width_ / 2, v, width_ / 2, width_ / 2, height_ / 2);
    if (forceIdr) encoder_->ForceIntraFrame(true);

    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = width_;
    picture.iPicHeight = height_;
    picture.iStride[0] = width_;
    picture.iStride[1] = width_ / 2;
    picture.iStride[2] = width_ / 2;
    picture.pData[0] = y;
    picture.pData[1] = u;
    picture.pData[2] = v;
    picture.uiTimeStamp = timestampUs / 1000;

    SFrameBSInfo info{};
    if (encoder_->EncodeFrame(&picture, &info) != cmResultSuccess || info.eFrameType == videoFrameTypeSkip)
      return false;
    const size_t start = out.size();
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
      const SLayerBSInfo& l = info.sLayerInfo[layer];
      size_t bytes = 0;
      for (int n = 0; n < l.iNalCount; ++n) bytes += static_cast<size_t>(l.pNalLengthInByte[n]);
      out.insert(out.end(), l.pBsBuf, l.pBsBuf + bytes);
    }
    outTimestampUs = timestampUs;
    return out.size() > start;
  }

  void SetBitrate(int32_t bitsPerSecond) override {
    SBitrateInfo rate{};
    rate.iLayer = SPATIAL_LAYER_ALL;
    rate.iBitrate = bitsPerSecond;
    encoder_->SetOption(ENCODER_OPTION_BITRATE, &rate);
  }

 private:
  ISVCEncoder* encoder_;
  const int32_t width_;
  const int32_t height_;
  std::vector<uint8_t> chroma_;  // U then V, a quarter of the luma size each
};

}  // namespace

OpenH264Settings ChosenOpenH264Settings() {
  // On two cores, two slices on two threads encode as fast as four on four
  // at p50, with a lower p99 and 5-10 % fewer bytes at the same PSNR
  // (encoder_settings_bench); the rest stays as the struct starts.
  OpenH264Settings s;
  s.slices = 2;
  s.threads = 2;
  return s;
}

std::unique_ptr<IEnc> CreateOpenH264Encoder(int32_t width, int32_t height, int32_t bitrate) {
  return CreateOpenH264EncoderWith(width, height, bitrate, ChosenOpenH264Settings());
}

std::unique_ptr<IEnc> CreateOpenH264EncoderWith(int32_t width, int32_t height, int32_t bitrate,
                                                const OpenH264Settings& s) {
  ISVCEncoder* encoder = nullptr;
  if (WelsCreateSVCEncoder(&encoder) != 0 || !encoder) {
    Log("[enc] OpenH264 init failed");
    return nullptr;
  }
  // The library reports only its errors, like every other library here.
  int traceLevel = WELS_LOG_ERROR;
  encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &traceLevel);
  SEncParamExt p;
  std::memset(&p, 0, sizeof p);
  encoder->GetDefaultParams(&p);
  p.iUsageType = s.screenContent ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = width;
  p.iPicHeight = height;
  p.iTargetBitrate = bitrate;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = kFrameRate;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  p.sSpatialLayers[0].iVideoWidth = width;
  p.sSpatialLayers[0].iVideoHeight = height;
  p.sSpatialLayers[0].fFrameRate = kFrameRate;
  p.sSpatialLayers[0].iSpatialBitrate = bitrate;
  p.sSpatialLayers[0].iMaxSpatialBitrate = 0;
  p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  p.sSpatialLayers[0].sSliceArgument.uiSliceNum = static_cast<unsigned>(s.slices);
  p.iComplexityMode = static_cast<ECOMPLEXITY_MODE>(s.complexity);
  p.uiIntraPeriod = 0;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = s.frameSkip;
  p.iMaxBitrate = 0;
  p.iMultipleThreadIdc = static_cast<unsigned short>(s.threads);
  Apply(s.sceneChange, p.bEnableSceneChangeDetect);
  Apply(s.backgroundDetection, p.bEnableBackgroundDetection);
  Apply(s.adaptiveQuant, p.bEnableAdaptiveQuant);
  Apply(s.longTermReference, p.bEnableLongTermReference);
  // An odd or empty size is refused before the library sees it (its I420
  // planes would not fit the buffer we give it).
  if (width <= 0 || height <= 0 || (width & 1) || (height & 1) || encoder->InitializeExt(&p) != 0) {
    Log("[enc] OpenH264 init failed");
    WelsDestroySVCEncoder(encoder);
    return nullptr;
  }
  int format = videoFormatI420;
  encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  return std::make_unique<OpenH264Enc>(encoder, width, height);
}

}  // namespace morvanta
