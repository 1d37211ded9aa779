#include "platform/linux/qt_dib_image.h"

#include <QBuffer>
#include <QImageReader>

#include <cstring>

#include "platform/clipboard_dib.h"

namespace morvanta {

QImage DibToQImage(std::span<const uint8_t> dib) {
  auto decoded = DecodeDib(dib);
  if (!decoded) return {};
  QImage image(decoded->width, decoded->height, decoded->hasAlpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  if (image.isNull()) return {};
  const size_t rowBytes = static_cast<size_t>(decoded->width) * 4;
  for (int y = 0; y < decoded->height; ++y)
    std::memcpy(image.scanLine(y), decoded->pixels.data() + static_cast<size_t>(y) * decoded->width, rowBytes);
  return image;
}

std::vector<uint8_t> QImageToDib(const QImage& image) {
  if (image.isNull()) return {};
  const QImage argb = image.format() == QImage::Format_ARGB32 || image.format() == QImage::Format_RGB32
                          ? image
                          : image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32
                                                                          : QImage::Format_RGB32);
  if (argb.isNull()) return {};
  // RGB32 keeps 0xFF in the fourth byte, so opaque pictures stay opaque.
  return EncodeDib(argb.constBits(), argb.width(), argb.height(), static_cast<size_t>(argb.bytesPerLine()));
}

bool DescribeEncodedImage(QByteArray encoded, uint64_t maxImageBytes, ClipboardContent& content) {
  QBuffer buffer(&encoded);
  QImageReader reader(&buffer);
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) return false;
  content.imageSize = EncodedDibSize(size.width(), size.height());
  if (content.imageSize > maxImageBytes) {
    content.kind = ClipboardContent::Kind::ImageTooLarge;
    return true;
  }
  content.kind = ClipboardContent::Kind::Image;
  content.makeDib = [encoded = std::move(encoded)] { return QImageToDib(QImage::fromData(encoded)); };
  return true;
}

}  // namespace morvanta
