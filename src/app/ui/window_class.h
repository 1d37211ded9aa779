#pragma once
// Names a top-level window with its KVX class: the Qt object name and, on X11,
// the WM_CLASS of its native window (kept when Qt recreates that window).
class QWidget;

namespace morvanta {

inline constexpr const char kMainWindowClass[] = "KVXMain";
inline constexpr const char kPromptWindowClass[] = "KVXAsk";
inline constexpr const char kNoticeWindowClass[] = "KVXNotice";
inline constexpr const char kViewerWindowClass[] = "KVXViewer";
inline constexpr const char kFilesWindowClass[] = "KVXFiles";
inline constexpr const char kBannerWindowClass[] = "KVXBanner";

void SetWindowClass(QWidget* window, const char* className);

}  // namespace morvanta
