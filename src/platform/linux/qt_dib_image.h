#pragma once
// Conversions between packed DIBs and QImage for the Qt clipboard backend.
#include <QByteArray>
#include <QImage>

#include <cstdint>
#include <span>
#include <vector>

#include "platform/clipboard.h"

namespace morvanta {

// A null image for bytes that do not decode (platform/clipboard_dib.h).
// ARGB32 when the bitmap carries alpha, RGB32 otherwise.
QImage DibToQImage(std::span<const uint8_t> dib);

// 40-byte header, 32 bits, BI_RGB, bottom-up; empty for a null image or one
// larger than 32768 pixels in either direction.
std::vector<uint8_t> QImageToDib(const QImage& image);

// An image another program offers, still encoded (PNG mostly): only its
// header is read here, so that a too large one is refused without decoding;
// decoding and conversion run later, off the UI thread, in content.makeDib.
// False when the header names no size; otherwise content is an Image or an
// ImageTooLarge.
bool DescribeEncodedImage(QByteArray encoded, uint64_t maxImageBytes, ClipboardContent& content);

}  // namespace morvanta
