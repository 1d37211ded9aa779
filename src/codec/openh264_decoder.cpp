/*
 * Wraps an OpenH264 decoder behind the VideoDecoder interface. The factory creates the decoder and
 * initializes it with zeroed parameters. Each Decode call feeds one access unit and, when a frame
 * comes out, exposes its three YUV planes without copying them. The wrapper owns the decoder and
 * releases it when destroyed.
 */
#include <wels/codec_api.h>

#include <cstring>

#include "codec/video_decoder.h"

namespace morvanta {

namespace {

class OpenH264Decoder final : public VideoDecoder {
 public:
  explicit OpenH264Decoder(ISVCDecoder* decoder) : decoder_(decoder) {}
  ~OpenH264Decoder() override {
    decoder_->Uninitialize();
    WelsDestroyDecoder(decoder_);
  }
  OpenH264Decoder(const OpenH264Decoder&) = delete;
  OpenH264Decoder& operator=(const OpenH264Decoder&) = delete;

  DecodeStatus Decode(std::span<const uint8_t> accessUnit, DecodedPicture& picture) override {
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    std::memset(&info, 0, sizeof info);
    const DECODING_STATE state = decoder_->DecodeFrameNoDelay(
        accessUnit.data(), static_cast<int>(accessUnit.size()), planes, &info);
    if (state != dsErrorFree) return DecodeStatus::Error;
    // A buffer status of 1 means that a frame was produced; any other value means the unit was
    // consumed without output.
    if (info.iBufferStatus != 1 || !planes[0] || !planes[1] || !planes[2]) return DecodeStatus::NoPicture;
    // The planes point into memory the decoder owns; picture keeps only pointers, not copies.
    picture.y = planes[0];
    picture.u = planes[1];
    picture.v = planes[2];
    picture.yStride = info.UsrData.sSystemBuffer.iStride[0];
    // Both chroma planes share the second stride.
    picture.uvStride = info.UsrData.sSystemBuffer.iStride[1];
    picture.width = info.UsrData.sSystemBuffer.iWidth;
    picture.height = info.UsrData.sSystemBuffer.iHeight;
    if (picture.width <= 0 || picture.height <= 0) return DecodeStatus::NoPicture;
    return DecodeStatus::Picture;
  }

 private:
  ISVCDecoder* decoder_;
};

}  // namespace

std::unique_ptr<VideoDecoder> CreateOpenH264Decoder(std::string& error) {
  ISVCDecoder* decoder = nullptr;
  if (WelsCreateDecoder(&decoder) != 0 || !decoder) {
    error = "WelsCreateDecoder failed";
    return nullptr;
  }
  SDecodingParam param;
  std::memset(&param, 0, sizeof param);
  // On failure the decoder is destroyed here, because no wrapper owns it yet.
  if (decoder->Initialize(&param) != cmResultSuccess) {
    WelsDestroyDecoder(decoder);
    error = "decoder Initialize failed";
    return nullptr;
  }
  return std::make_unique<OpenH264Decoder>(decoder);
}

}  // namespace morvanta
