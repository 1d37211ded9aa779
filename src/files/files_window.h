#pragma once
// The viewer's files window: "THIS PC" on the left, "REMOTE PC" on the right,
// Send and Get between them, a progress bar and a status line below. Browsing
// the local side uses the path helpers directly; the remote side is listed
// with "list"/"listing"; Send and drops queue send jobs; Get asks the app to
// push what is selected. Lives on the viewer's UI thread.
#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"

namespace morvanta {

class FilesLink;

struct FilesWindowSettings {
  std::string targetId;
  bool darkTheme = true;
  QFont uiFont;
  QFont buttonFont;
  // Names the window with its window class and themes it.
  std::function<void(QWidget* window)> prepareWindow;
};

// A destination typed in a pane: kept when it has at least 4 characters,
// otherwise (empty, "/") the receiver's default folder is used.
std::string DestinationFor(const std::string& folder);

// The list text of a listing entry: the name, and for a file its size. The
// icon before it tells folders from files.
std::string EntryText(const Json& entry);

// The icon before a list entry. In a drive list (the pane's folder is empty)
// a root such as "/" or "C:\" is a drive and any other folder is the home
// folder.
enum class EntryIcon { Drive, Home, Folder, File };
EntryIcon EntryIconFor(const Json& entry, bool inDriveList);

// `icon` as the window draws it: a one-colour icon (symbolic icon themes draw
// theirs in a single dark or light colour, meant to be recoloured) is drawn
// in `text`, the theme's text colour, so it shows on both themes; shaded or
// coloured icons stay as they are.
QPixmap ThemedIcon(const QPixmap& icon, const QColor& text);

// The well-formed entries of a "listing" (a string name, a boolean dir, a
// non-negative integer size), at most 5000.
Json WellFormedEntries(const Json& listing);

class FilesWindow {
 public:
  FilesWindow(std::shared_ptr<FilesLink> link, FilesWindowSettings settings);
  ~FilesWindow();
  FilesWindow(const FilesWindow&) = delete;
  FilesWindow& operator=(const FilesWindow&) = delete;

  // Creates the window, or brings the open one to the front.
  void Open();
  // "open", "listing" and "refreshLocal" from the files link (UI thread);
  // dropped while the window is closed.
  void OnEvent(const Json& event);
  // Files dropped on the picture: sent to the partner's default folder.
  void SendDropped(const std::vector<std::string>& paths);
  // The window, when open (tests).
  QWidget* Widget() const;

 private:
  class Window;
  friend class Window;

  void RefreshLocal();
  void RequestRemote();
  void FillRemote(const Json& listing);
  void SendSelected();
  void GetSelected();
  void Send(const std::vector<std::string>& paths);
  void Tick();

  std::shared_ptr<FilesLink> link_;
  FilesWindowSettings settings_;
  QPointer<Window> window_;
  std::string localFolder_;
  bool localFolderSet_ = false;
  std::string remoteFolder_;
  Json localEntries_ = Json::array();
  Json remoteEntries_ = Json::array();
  std::string shownStatus_;
};

}  // namespace morvanta
