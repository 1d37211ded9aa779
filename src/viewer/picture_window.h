#pragma once
// The viewer's window (KVXViewer): a strip of buttons on top and the partner's
// picture below it, fitted to the window or at actual size with scroll bars;
// the window menu ("☰" at the strip's right end, or a right click on the
// strip), the monitor menu, Ctrl+Alt+M / Ctrl+Alt+F, and the title with the
// session's vital signs, rewritten once a second.
//
// Painting reads the newest picture by swapping buffers with the decode
// thread (nothing is copied), scales it with libyuv only when the fitted size
// differs, and never erases the background: every pixel is painted once.
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "viewer/picture_state.h"
#include "viewer/strip_layout.h"
#include "viewer/title.h"
#include "viewer/view_geometry.h"

class QScrollBar;
class QTimer;

namespace morvanta {

class InputCapture;
class KeyboardGrabber;

// What the window reads from the session and asks of it. Called on the UI
// thread only; implementations read their shared values under their own locks.
class PictureWindowHost {
 public:
  virtual ~PictureWindowHost() = default;

  // Partner, path, safety code, verification and host problem (the picture
  // size and view-only flag are the window's).
  virtual TitleFacts SessionFacts() = 0;
  struct Monitors {
    Json list = Json::array();
    int32_t current = 0;
  };
  virtual Monitors HostMonitors() = 0;
  virtual std::string HostProblem() = 0;
  virtual bool ClipboardSyncOn() = 0;
  // Given by whoever runs the viewer (the app's UI): names the window with
  // its window class and gives it the theme's font (the strip's font and the
  // waiting text derive from it); shows the About box over it.
  virtual void PrepareWindow(QWidget* /*window*/) {}
  virtual void ShowAbout(QWidget* /*owner*/) {}

  virtual void SelectHostMonitor(int32_t index) = 0;
  virtual void OpenFilesWindow() = 0;
  virtual void ToggleClipboardSync() = 0;
  // Local paths dropped on the window, to be sent to the host.
  virtual void SendDroppedFiles(std::vector<std::string> paths) = 0;
  // The user closed the window.
  virtual void RequestSessionEnd() = 0;
  // Stores the view mode for the next launch; a failure is silent.
  virtual void SaveViewMode(bool actualSize) = 0;
};

class PictureWindow final : public QWidget {
  Q_OBJECT
 public:
  // `viewOnly` is shared with the input capture. Without `input` the window
  // forwards nothing.
  PictureWindow(ViewerPicture& picture, PictureWindowHost& host, std::atomic<bool>& viewOnly, bool darkTheme,
                InputCapture* input = nullptr);
  ~PictureWindow() override;

  // Any thread: repaint soon (the decode thread calls this after setting
  // paintPending; the paint clears it).
  void PostRepaint();
  // Any thread: the host's monitor list or problem text changed.
  void PostMonitorsChanged();
  void PostHostProblemChanged();

  void SetViewMode(bool actualSize, bool save);
  bool ActualSize() const { return actualSize_; }
  void ToggleViewOnly();
  // Where the picture was last drawn (client coordinates).
  ViewRect PictureRect() const { return pictureRect_; }
  int StripHeight() const { return stripHeight_; }
  // Runs the title update now (the timer runs it once a second).
  void RefreshTitle();
  // The window menu at a global position (the "☰" button and right clicks).
  void ShowWindowMenu(const QPoint& globalPos);
  // What the window menu's items do.
  enum class MenuCommand { ViewOnly, Files, ClipboardSync, About, FitToWindow, ActualSize };
  void RunMenuCommand(MenuCommand command);
  void ShowMonitorMenu();
  void UpdateScrollBars();

  // The window holds the whole keyboard while it is the active window, input
  // goes to the host and none of its own menus or dialogs is open, so that
  // the local window manager's keys (Alt+F4, Alt+Tab, Super) reach the host.
  // On X11 only; tests give a grabber of their own (null: never grab).
  void UseKeyboardGrabber(std::unique_ptr<KeyboardGrabber> grabber);
  bool KeyboardGrabbed() const { return keyboardGrabbed_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  StripState CurrentStripState();
  void PaintPicture(class QPainter& painter, const QRect& view);
  void PaintStrip(QPainter& painter);
  void StripClick(StripButton button);
  void OnScrollAction(QScrollBar* bar, int action, int& position);
  // Forwards a key to the host; false when the window keeps it (view only).
  bool ForwardKey(QKeyEvent* event, bool released);
  bool Forwarding() const;
  // Takes or gives back the keyboard as the state asks; `renew` grabs again
  // even when the grab is thought held (the window was re-activated, or one
  // of its menus took the keyboard).
  void UpdateKeyboardGrab(bool renew = false);
  // Runs one of the window's own menus or dialogs without the grab.
  template <typename Body>
  void WithoutKeyboardGrab(Body body);

  ViewerPicture& picture_;
  PictureWindowHost& host_;
  std::atomic<bool>& viewOnly_;
  const bool darkTheme_;
  int stripHeight_ = 34;
  bool actualSize_ = false;
  int hScroll_ = 0;
  int vScroll_ = 0;
  int scrollFrameWidth_ = 0;  // frame size last used for the scroll bars
  int scrollFrameHeight_ = 0;
  bool updatingScrollBars_ = false;
  ViewRect pictureRect_;
  InputCapture* input_ = nullptr;
  // The mouse is held by the window from a press on the picture until every
  // button is up again, so a drag that leaves the picture still reaches the
  // host.
  bool captured_ = false;
  // The left button went down on the strip: its release stays here.
  bool stripPress_ = false;
  std::vector<StripButtonLayout> stripButtons_;

  // Paint-only buffers (UI thread).
  PaintFrame paint_;
  std::vector<uint8_t> scaled_;
  uint64_t scaledSequence_ = 0;
  int scaledWidth_ = 0;
  int scaledHeight_ = 0;

  // Measurement only: with MORVANTA_PAINT_LATENCY_FILE set, the capture-to-
  // paint time of every newly painted frame is written there at the end, one
  // "wall-clock µs at paint end, latency µs" line per frame.
  std::string paintLatencyFile_;
  std::vector<std::pair<int64_t, int64_t>> paintLatencies_;

  QScrollBar* hBar_ = nullptr;
  QScrollBar* vBar_ = nullptr;
  QFont stripFont_;

  std::unique_ptr<KeyboardGrabber> keyboardGrabber_;
  bool keyboardGrabbed_ = false;
  int ownPopups_ = 0;    // menus and dialogs of the window now open
  bool closed_ = false;  // the user closed the window: the session ends
  // Retries a refused grab, renews a held one.
  QTimer* grabTimer_ = nullptr;
  bool watchingNativeWindow_ = false;
};

}  // namespace morvanta
