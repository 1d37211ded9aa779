#pragma once
// The viewer's window (KVXViewer): 1280 × 760, its title rewritten every
// second with the partner, the network path and the verification state.
// Closing it ends the session; the process shutdown hides it.
#include <QWidget>

#include <functional>
#include <string>

class QTimer;

namespace morvanta {

struct ViewerTitleInfo {
  std::string targetId;
  int width = 0;
  int height = 0;
  long long fps = 0;
  long long latencyMs = 0;
  double mbps = 0;
  std::string pathStatus;
  bool viewOnly = false;
  std::string safetyCode;  // empty until known
  bool verified = false;
  std::string hostProblem;
};

// "Morvanta Remote - ID - WxH | N fps | N ms | R Mbps | PATH" and the flags,
// cut at 255 bytes.
std::string ViewerTitle(const ViewerTitleInfo& info);

class KVXViewer final : public QWidget {
  Q_OBJECT
 public:
  // `titleInfo` is read once a second; `onClose` runs when the user closes the window.
  KVXViewer(std::function<ViewerTitleInfo()> titleInfo, std::function<void()> onClose);

  void RefreshTitle();
  // From any thread: a queued repaint without erasing (the host problem
  // changed) and the monitor list's change (the strip's monitor control).
  void PostRepaint();
  void PostMonitorsChanged();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  std::function<ViewerTitleInfo()> titleInfo_;
  std::function<void()> onClose_;
  QTimer* titleTimer_ = nullptr;
};

}  // namespace morvanta
