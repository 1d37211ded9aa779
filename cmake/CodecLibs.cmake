# The system's libyuv and OpenH264, for the targets that use them.
find_library(MORVANTA_YUV_LIB yuv REQUIRED)
find_library(MORVANTA_OPENH264_LIB openh264 REQUIRED)
set(MORVANTA_CODEC_LIBS ${MORVANTA_YUV_LIB} ${MORVANTA_OPENH264_LIB})
