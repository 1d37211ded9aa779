# libwebrtc's archive (libtg_owt.a) carries its own copies of libyuv and
# OpenH264. Executables link the system libraries first, and keep them even
# though nothing before them uses them yet (the compiler links with
# --as-needed by default), so that those copies are never pulled in. Plain
# "-Wl,..." items would be merged with identical ones that tg_owt brings, hence
# a link feature. Usage: put ${MORVANTA_CODEC_LIBS} before the adapter library.
find_library(MORVANTA_YUV_LIB yuv)
find_library(MORVANTA_OPENH264_LIB openh264)
set(CMAKE_LINK_LIBRARY_USING_MORVANTA_KEEP "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_MORVANTA_KEEP_SUPPORTED TRUE)
set(MORVANTA_CODEC_LIBS "$<LINK_LIBRARY:MORVANTA_KEEP,${MORVANTA_YUV_LIB},${MORVANTA_OPENH264_LIB}>")
