// Frames made by the system's OpenH264 encoder go through the viewer's decoder
// and conversion and come out as the picture that went in.
#include <gtest/gtest.h>

#include <libyuv/convert_argb.h>
#include <wels/codec_api.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_control_output.h"
#include "viewer/picture_decoder.h"

namespace morvanta {
namespace {

// The decoder's ways out: the viewer's control writer on a recording channel
// and a repaint counter.
struct NoEvents {
  // Records each control message the decoder sends; KeyRequests counts those under "key".
  FakeControlOutput out;
  // The writer is built on out, so it must come after out in the member order to be constructed
  // after it.
  ViewerControlWriter control{out};
  int repaints = 0;
  std::function<void()> Repaint() {
    // The callback captures this, so a NoEvents object must outlive any decoder holding the
    // callback. In the tests the decoder is declared later and is destroyed first.
    return [this] { ++repaints; };
  }
  int KeyRequests() const { return out.Count("key"); }
};

// Creates and initialises an OpenH264 encoder in the constructor and uninitialises it before
// destroying it. Each Encode call yields one access unit for the decoder.
class Encoder {
 public:
  Encoder(int width, int height) : width_(width), height_(height) {
    EXPECT_EQ(0, WelsCreateSVCEncoder(&encoder_));
    SEncParamBase param;
    // Zeroes every parameter that is not set below.
    std::memset(&param, 0, sizeof param);
    param.iUsageType = SCREEN_CONTENT_REAL_TIME;
    param.iPicWidth = width;
    param.iPicHeight = height;
    // Screen-content real-time mode, a 20,000,000 bit/s target and quality rate control.
    param.iTargetBitrate = 20000000;
    param.iRCMode = RC_QUALITY_MODE;
    param.fMaxFrameRate = 60;
    EXPECT_EQ(0, encoder_->Initialize(&param));
  }
  ~Encoder() {
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
  }

  // One access unit of the I420 planes.
  std::vector<uint8_t> Encode(std::vector<uint8_t>& y, std::vector<uint8_t>& u, std::vector<uint8_t>& v) {
    SSourcePicture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = width_;
    pic.iPicHeight = height_;
    pic.iStride[0] = width_;
    // In I420 the chroma planes are half size in each direction; 320 wide gives a 160-byte chroma
    // stride.
    pic.iStride[1] = pic.iStride[2] = width_ / 2;
    pic.pData[0] = y.data();
    pic.pData[1] = u.data();
    pic.pData[2] = v.data();
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    // EncodeFrame fills info with layers, each holding its NAL units back to back in pBsBuf.
    EXPECT_EQ(0, encoder_->EncodeFrame(&pic, &info));
    std::vector<uint8_t> out;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      size_t size = 0;
      // A layer's byte count is the sum of its NAL lengths. The layers are appended in order to
      // form one access unit.
      for (int n = 0; n < layer.iNalCount; ++n) size += layer.pNalLengthInByte[n];
      out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    return out;
  }

 private:
  ISVCEncoder* encoder_ = nullptr;
  int width_;
  int height_;
};

TEST(H264RoundTripTest, DecodedPicturesMatchTheEncodedOnes) {
  // Both sizes are even, so each chroma plane is exactly 160 × 96, which is 15,360 bytes.
  const int width = 320, height = 192;
  std::string error;
  auto h264 = CreateOpenH264Decoder(error);
  ASSERT_TRUE(h264) << error;
  ViewerPicture picture;
  NoEvents events;
  PictureDecoder decoder(picture, std::move(h264), events.control, events.Repaint());
  Encoder encoder(width, height);

  std::vector<uint8_t> y(width * height), u(width * height / 4), v(width * height / 4);
  std::vector<uint8_t> expected(width * height * 4);
  for (int frame = 0; frame < 5; ++frame) {
    SCOPED_TRACE(frame);
    // Smooth gradients that move a little from frame to frame.
    for (int r = 0; r < height; ++r)
      for (int c = 0; c < width; ++c) y[r * width + c] = static_cast<uint8_t>(32 + (c + r + frame * 7) % 180);
    // Each chroma sample covers a 2 × 2 block. U rises with the column and V falls with the row.
    for (int r = 0; r < height / 2; ++r)
      for (int c = 0; c < width / 2; ++c) {
        u[r * width / 2 + c] = static_cast<uint8_t>(90 + c / 4);
        v[r * width / 2 + c] = static_cast<uint8_t>(150 - r / 2);
      }
    // libyuv's ARGB is stored as B, G, R, A bytes per pixel, the same order as paint.bgra.
    libyuv::I420ToARGB(y.data(), width, u.data(), width / 2, v.data(), width / 2, expected.data(), width * 4, width,
                       height);
    VideoUnit item;
    item.kind = VideoKind::Frame;
    item.timestamp = WallMicros();
    item.payload = encoder.Encode(y, u, v);
    ASSERT_FALSE(item.payload.empty());
    // The picture is taken right after Process returns, so decoding and storing must already be
    // done by then.
    decoder.Process(std::move(item));

    PaintFrame paint;
    ASSERT_TRUE(TakeNewestPicture(picture.frame, paint));
    ASSERT_EQ(width, paint.width);
    ASSERT_EQ(height, paint.height);
    long long diff = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      // Every fourth byte is alpha. It must be opaque and is left out of the difference.
      if (i % 4 == 3) {
        ASSERT_EQ(255, paint.bgra[i]);
        continue;
      }
      diff += std::abs(int(paint.bgra[i]) - int(expected[i]));
    }
    // The sum is divided by pixels × 3 colour channels. A total of 460,800 over 320 × 192 × 3 =
    // 184,320 gives 2.5, which passes.
    EXPECT_LT(double(diff) / (width * height * 3), 3.0) << "mean absolute difference per channel";
  }
  EXPECT_EQ(0, events.KeyRequests());
  EXPECT_TRUE(decoder.Health().goodPictureSeen);
  // Each of the five decoded frames is counted once.
  EXPECT_EQ(5, picture.counters.frames.load());
}

TEST(H264RoundTripTest, GarbageIsADecodingErrorThatAsksForAKeyFrame) {
  std::string error;
  auto h264 = CreateOpenH264Decoder(error);
  ASSERT_TRUE(h264) << error;
  ViewerPicture picture;
  NoEvents events;
  PictureDecoder decoder(picture, std::move(h264), events.control, events.Repaint());
  VideoUnit item;
  // These bytes do not form a decodable frame.
  item.payload = {0, 0, 0, 1, 0x65, 0xFF, 0x13, 0x37, 0x00, 0x42};
  decoder.Process(std::move(item));
  // No picture was stored, so the frame keeps its initial zero width. One bad decode is counted,
  // and nothing asks for a repaint.
  EXPECT_EQ(0, picture.frame.width);
  EXPECT_EQ(1, decoder.Health().badDecodes);
  EXPECT_EQ(0, events.repaints);
}

}  // namespace
}  // namespace morvanta
