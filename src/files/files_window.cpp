/*
 * The viewer's files window: a fixed-size Qt widget with a local pane read straight from the disk
 * and a remote pane filled from "listing" events, plus free helpers that shape list text, icons,
 * destinations and listings. FilesWindow holds the state (both folders, both entry arrays, the
 * status shown) and the link; the inner Window only builds controls and forwards clicks,
 * activations and drops back to its owner. Open has to come first: until a window exists,
 * RefreshLocal, FillRemote, OnEvent and Tick return at once. A 200 ms timer copies the link's
 * transfer status into the status line and progress bar. Send turns paths into SendJobs on the
 * link's queue, and Get sends one "get" request per selected remote name.
 */
#include "files/files_window.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <utility>

#include "files/files_link.h"
#include "files/paths.h"
#include "files/protocol.h"

namespace morvanta {

namespace {

// The length is passed explicitly, so the whole std::string is converted as UTF-8.
QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

constexpr char kTip[] =
    "Tip: drop files on this window or on the remote screen to send them. Double-click a folder to open it.";

// The paths of dropped local files.
std::vector<std::string> DroppedPaths(const QMimeData* mime) {
  std::vector<std::string> paths;
  if (!mime) return paths;
  for (const QUrl& url : mime->urls())
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  return paths;
}

}  // namespace

// A folder shorter than 4 characters maps to empty, which the receiver reads as its default
// folder. For example "" and "C:\" (3 characters) give "", while "/tmp" (4) is kept.
std::string DestinationFor(const std::string& folder) { return folder.size() >= 4 ? folder : std::string(); }

std::string EntryText(const Json& entry) {
  const std::string name = GetString(entry, "name");
  // An entry without "dir" counts as a file and gets its size appended.
  if (GetBool(entry, "dir", false)) return name;
  return name + "   (" + FormatSize(GetU64(entry, "size")) + ")";
}

EntryIcon EntryIconFor(const Json& entry, bool inDriveList) {
  if (!GetBool(entry, "dir", false)) return EntryIcon::File;
  if (!inDriveList) return EntryIcon::Folder;
  const std::string name = GetString(entry, "name");
  // "/" here, "C:\" (or "C:", "C:/") from a Windows host.
  const bool letterRoot = (name.size() == 2 || (name.size() == 3 && (name[2] == '\\' || name[2] == '/'))) &&
                          std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
  return name == "/" || letterRoot ? EntryIcon::Drive : EntryIcon::Home;
}

QPixmap ThemedIcon(const QPixmap& icon, const QColor& text) {
  // ARGB32 lets each scanline be read as QRgb values in the loops below.
  QImage image = icon.toImage().convertToFormat(QImage::Format_ARGB32);
  // One colour: the clearly visible pixels share their colour (a little
  // spread for anti-aliasing), whatever their opacity.
  constexpr int kVisible = 96;
  constexpr int kSpread = 40;
  int minR = 255, minG = 255, minB = 255, maxR = 0, maxG = 0, maxB = 0;
  bool any = false;
  for (int y = 0; y < image.height(); ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(row[x]) < kVisible) continue;
      any = true;
      minR = std::min(minR, qRed(row[x]));
      maxR = std::max(maxR, qRed(row[x]));
      minG = std::min(minG, qGreen(row[x]));
      maxG = std::max(maxG, qGreen(row[x]));
      minB = std::min(minB, qBlue(row[x]));
      maxB = std::max(maxB, qBlue(row[x]));
    }
  }
  // An icon with no pixel at alpha 96 or above also comes back unchanged.
  if (!any || maxR - minR > kSpread || maxG - minG > kSpread || maxB - minB > kSpread) return icon;
  for (int y = 0; y < image.height(); ++y) {
    QRgb* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    // Each pixel keeps its own alpha, so soft edges stay soft in the new colour.
    for (int x = 0; x < image.width(); ++x) row[x] = qRgba(text.red(), text.green(), text.blue(), qAlpha(row[x]));
  }
  QPixmap themed = QPixmap::fromImage(image);
  // Without the source's device pixel ratio, a high-DPI pixmap would be drawn at a multiple of its
  // size.
  themed.setDevicePixelRatio(icon.devicePixelRatio());
  return themed;
}

Json WellFormedEntries(const Json& listing) {
  Json out = Json::array();
  if (!listing.is_object()) return out;
  auto it = listing.find("entries");
  if (it == listing.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    // The cap counts only kept entries, so malformed ones do not use up the limit.
    if (out.size() >= kMaxListingEntries) break;
    if (!e.is_object()) continue;
    auto name = e.find("name");
    auto dir = e.find("dir");
    auto size = e.find("size");
    if (name == e.end() || !name->is_string() || dir == e.end() || !dir->is_boolean() || size == e.end()) continue;
    // The size must be an integer and not negative: -1, 1.5 and "12" are all skipped.
    if (!size->is_number_unsigned() && !(size->is_number_integer() && size->get<int64_t>() >= 0)) continue;
    out.push_back(e);
  }
  return out;
}

// The window itself: its controls and the drops on it.
class FilesWindow::Window final : public QWidget {
 public:
  explicit Window(FilesWindow& owner) : owner_(owner) {
    // Closing deletes the widget. window_ is a QPointer, so it becomes null, the owner's methods
    // go quiet, and the next Open builds a new window.
    setAttribute(Qt::WA_DeleteOnClose);
    setAcceptDrops(true);
    const auto& s = owner.settings_;
    setWindowTitle(Q("Morvanta Remote - Files - " + s.targetId));
    if (s.prepareWindow) s.prepareWindow(this);
    const QScreen* screen = QGuiApplication::primaryScreen();
    // The scale is logical DPI over 96, never below 1. At 144 DPI it is 1.5, so the window is
    // Px(860)=1290 by Px(500)=750.
    scale_ = screen ? screen->logicalDotsPerInchY() / 96.0 : 1.0;
    if (scale_ < 1.0) scale_ = 1.0;
    setFixedSize(Px(860), Px(500));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);

    Label("THIS PC", 16, 12, 200, 20, s.buttonFont);
    Label("REMOTE PC", 474, 12, 200, 20, s.buttonFont);
    // Up and refresh carry the style's icons (the refresh symbol U+21BB is
    // not in every font); the refresh buttons say what they do as a tip.
    localUp = Button("Up", 16, 36, 50, 26, s.uiFont);
    // The refresh buttons have no text; they get an icon and a tooltip below.
    localRefresh = Button("", 70, 36, 30, 26, s.uiFont);
    localPath = Edit(106, 38, 280, 24, s.uiFont);
    remoteUp = Button("Up", 474, 36, 50, 26, s.uiFont);
    remoteRefresh = Button("", 528, 36, 30, 26, s.uiFont);
    remotePath = Edit(564, 38, 280, 24, s.uiFont);
    const QColor buttonText = palette().color(QPalette::ButtonText);
    for (QPushButton* up : {localUp, remoteUp}) SetIcon(up, QStyle::SP_FileDialogToParent, buttonText);
    for (QPushButton* refresh : {localRefresh, remoteRefresh}) {
      SetIcon(refresh, QStyle::SP_BrowserReload, buttonText);
      refresh->setToolTip("Refresh");
    }
    localList = List(16, 70, 370, 340, s.uiFont);
    remoteList = List(474, 70, 370, 340, s.uiFont);
    // The entries' icons fill their rows but for a 2-pixel margin above and
    // below.
    const int iconSize = Px(kRowHeight) - 2 * Px(2);
    const QColor listText = s.darkTheme ? QColor(232, 232, 236) : QColor(20, 20, 20);
    entryIcons_[static_cast<int>(EntryIcon::Drive)] = StyleIcon(QStyle::SP_DriveHDIcon, iconSize, listText);
    entryIcons_[static_cast<int>(EntryIcon::Home)] = StyleIcon(QStyle::SP_DirHomeIcon, iconSize, listText);
    entryIcons_[static_cast<int>(EntryIcon::Folder)] = StyleIcon(QStyle::SP_DirIcon, iconSize, listText);
    entryIcons_[static_cast<int>(EntryIcon::File)] = StyleIcon(QStyle::SP_FileIcon, iconSize, listText);
    for (QListWidget* list : {localList, remoteList}) list->setIconSize(QSize(iconSize, iconSize));
    send = Button("Send \xE2\x86\x92", 394, 180, 72, 32, s.buttonFont);
    get = Button("\xE2\x86\x90 Get", 394, 220, 72, 32, s.buttonFont);
    progress = new QProgressBar(this);
    progress->setGeometry(Px(16), Px(424), Px(828), Px(14));
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setTextVisible(false);
    const char* trough = s.darkTheme ? "rgb(48,48,54)" : "white";
    progress->setStyleSheet(QString("QProgressBar { border: none; background: %1; } "
                                    "QProgressBar::chunk { background: rgb(60,130,230); }")
                                .arg(trough));
    status = Label("", 16, 446, 828, 22, s.uiFont);
    Label(kTip, 16, 472, 828, 20, s.uiFont);

    QObject::connect(localUp, &QPushButton::clicked, [this] {
      // The local side relists at once from the disk.
      owner_.localFolder_ = ParentPath(owner_.localFolder_);
      owner_.RefreshLocal();
    });
    QObject::connect(localRefresh, &QPushButton::clicked, [this] { owner_.RefreshLocal(); });
    QObject::connect(remoteUp, &QPushButton::clicked, [this] {
      // The remote side only asks; the folder is replaced again by the path the listing reports.
      owner_.remoteFolder_ = ParentPath(owner_.remoteFolder_);
      owner_.RequestRemote();
    });
    QObject::connect(remoteRefresh, &QPushButton::clicked, [this] { owner_.RequestRemote(); });
    QObject::connect(send, &QPushButton::clicked, [this] { owner_.SendSelected(); });
    QObject::connect(get, &QPushButton::clicked, [this] { owner_.GetSelected(); });
    // A double click (or Enter) on a folder opens it.
    QObject::connect(localList, &QListWidget::itemActivated, [this](QListWidgetItem*) {
      const int row = localList->currentRow();
      // List rows and entries are filled together, so a row indexes its entry. The bounds check
      // drops an activation without a matching entry.
      if (row < 0 || static_cast<size_t>(row) >= owner_.localEntries_.size()) return;
      const Json& e = owner_.localEntries_[static_cast<size_t>(row)];
      if (!GetBool(e, "dir", false)) return;
      owner_.localFolder_ = JoinPath(owner_.localFolder_, GetString(e, "name"));
      owner_.RefreshLocal();
    });
    QObject::connect(remoteList, &QListWidget::itemActivated, [this](QListWidgetItem*) {
      const int row = remoteList->currentRow();
      if (row < 0 || static_cast<size_t>(row) >= owner_.remoteEntries_.size()) return;
      const Json& e = owner_.remoteEntries_[static_cast<size_t>(row)];
      if (!GetBool(e, "dir", false)) return;
      owner_.remoteFolder_ = JoinPath(owner_.remoteFolder_, GetString(e, "name"));
      owner_.RequestRemote();
    });
    // The timer is started by Open, after the first fill.
    timer = new QTimer(this);
    QObject::connect(timer, &QTimer::timeout, [this] { owner_.Tick(); });
  }

  void SetStatus(const std::string& text) { status->setText(Q(text)); }

  // Fills a list with entries; in a drive list (`inDriveList`) roots show as
  // drives.
  void Fill(QListWidget* list, const Json& entries, bool inDriveList) {
    // Updates are paused while the list is rebuilt, so up to 5000 items do not repaint one by one.
    list->setUpdatesEnabled(false);
    list->clear();
    for (const auto& e : entries)
      list->addItem(new QListWidgetItem(entryIcons_[static_cast<int>(EntryIconFor(e, inDriveList))], Q(EntryText(e))));
    list->setUpdatesEnabled(true);
  }

  QPushButton *localUp, *localRefresh, *remoteUp, *remoteRefresh, *send, *get;
  QLineEdit *localPath, *remotePath;
  QListWidget *localList, *remoteList;
  QProgressBar* progress;
  QLabel* status;
  QTimer* timer;

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override {
    // Any drag carrying URLs is accepted here; dropEvent keeps only the local files.
    if (event->mimeData() && event->mimeData()->hasUrls()) event->acceptProposedAction();
  }
  void dropEvent(QDropEvent* event) override {
    auto paths = DroppedPaths(event->mimeData());
    if (paths.empty()) return;
    event->acceptProposedAction();
    // Drops on this window go to the current remote folder through Send, unlike SendDropped.
    owner_.Send(paths);
  }

 private:
  static constexpr int kRowHeight = 20;  // list rows, 96-DPI pixels

  // Adding 0.5 before truncating rounds to the nearest pixel.
  int Px(int v) const { return static_cast<int>(v * scale_ + 0.5); }
  // The style's icon at `size` pixels, recoloured in `text` when it is a
  // one-colour icon.
  QIcon StyleIcon(QStyle::StandardPixmap which, int size, const QColor& text) const {
    const QPixmap pixmap = style()->standardIcon(which, nullptr, this).pixmap(QSize(size, size), devicePixelRatioF());
    return QIcon(ThemedIcon(pixmap, text));
  }
  void SetIcon(QPushButton* button, QStyle::StandardPixmap which, const QColor& text) {
    const int size = Px(16);
    button->setIcon(StyleIcon(which, size, text));
    button->setIconSize(QSize(size, size));
  }
  QLabel* Label(const char* text, int x, int y, int w, int h, const QFont& font) {
    auto* l = new QLabel(Q(text), this);
    l->setGeometry(Px(x), Px(y), Px(w), Px(h));
    l->setFont(font);
    return l;
  }
  QPushButton* Button(const char* text, int x, int y, int w, int h, const QFont& font) {
    auto* b = new QPushButton(Q(text), this);
    b->setGeometry(Px(x), Px(y), Px(w), Px(h));
    b->setFont(font);
    return b;
  }
  QLineEdit* Edit(int x, int y, int w, int h, const QFont& font) {
    auto* e = new QLineEdit(this);
    e->setReadOnly(true);
    e->setGeometry(Px(x), Px(y), Px(w), Px(h));
    e->setFont(font);
    return e;
  }
  QListWidget* List(int x, int y, int w, int h, const QFont& font) {
    auto* l = new QListWidget(this);
    l->setGeometry(Px(x), Px(y), Px(w), Px(h));
    l->setFont(font);
    l->setSelectionMode(QAbstractItemView::ExtendedSelection);
    l->setUniformItemSizes(true);
    const bool dark = owner_.settings_.darkTheme;
    // Rows of a fixed height (20 px at 96 DPI) keep the lists predictable.
    const QString item = QString(" QListWidget::item { height: %1px; }").arg(Px(kRowHeight));
    l->setStyleSheet((dark ? QString("QListWidget { color: rgb(232,232,236); background: rgb(48,48,54); }")
                           : QString("QListWidget { color: rgb(20,20,20); background: white; }")) +
                     item);
    return l;
  }

  FilesWindow& owner_;
  double scale_ = 1.0;
  QIcon entryIcons_[4];  // by EntryIcon
};

FilesWindow::FilesWindow(std::shared_ptr<FilesLink> link, FilesWindowSettings settings)
    : link_(std::move(link)), settings_(std::move(settings)) {}

FilesWindow::~FilesWindow() {
  // The top-level window has no Qt parent, so it is deleted here while still open. The QPointer
  // check skips the case where closing already deleted it.
  if (window_) delete window_.data();
}

QWidget* FilesWindow::Widget() const { return window_.data(); }

void FilesWindow::Open() {
  if (window_) {
    window_->showNormal();
    window_->raise();
    window_->activateWindow();
    return;
  }
  // The default receive folder is created and chosen only on the first Open; later opens keep the
  // last browsed folder. A failure to create it is ignored through ec.
  if (!localFolderSet_) {
    const auto folder = DefaultReceiveFolder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    localFolder_ = folder.string();
    localFolderSet_ = true;
  }
  window_ = new Window(*this);
  // Clearing the remembered text makes the first Tick write the status into the new label.
  shownStatus_.clear();
  RefreshLocal();
  // The remote pane is refilled from the last entries, so the window shows the last listing until
  // a new one arrives.
  FillRemote(Json{{"path", remoteFolder_}, {"entries", remoteEntries_}});
  // A fresh listing is asked for only when the channel is already open.
  if (link_->ChannelOpen()) RequestRemote();
  window_->timer->start(200);
  // Ticking now shows the status before the first 200 ms timeout.
  Tick();
  window_->show();
}

void FilesWindow::OnEvent(const Json& event) {
  if (!window_) return;
  const std::string op = GetString(event, "op");
  if (op == "open") {
    RequestRemote();
  } else if (op == "refreshLocal") {
    RefreshLocal();
  } else if (op == "listing") {
    FillRemote(event);
  }
}

void FilesWindow::RefreshLocal() {
  if (!window_) return;
  localEntries_ = ListFolder(localFolder_);
  // An empty local folder is the drive list: roots show as drives and the path reads "This PC".
  window_->Fill(window_->localList, localEntries_, localFolder_.empty());
  window_->localPath->setText(Q(localFolder_.empty() ? std::string("This PC") : localFolder_));
}

void FilesWindow::RequestRemote() {
  // The status line changes only when the request could not be sent; otherwise the pane waits for
  // "listing".
  if (!link_->SendFilesMessage(MakeList(remoteFolder_)) && window_) {
    window_->SetStatus("Files connection not open yet...");
  }
}

void FilesWindow::FillRemote(const Json& listing) {
  if (!window_) return;
  remoteEntries_ = WellFormedEntries(listing);
  // The folder comes from the listing rather than the request, so path and entries always match.
  remoteFolder_ = GetString(listing, "path");
  window_->Fill(window_->remoteList, remoteEntries_, remoteFolder_.empty());
  window_->remotePath->setText(Q(remoteFolder_.empty() ? std::string("Remote PC") : remoteFolder_));
}

void FilesWindow::SendSelected() {
  std::vector<std::string> paths;
  // In the drive list nothing is sent, because its entries are roots rather than files in a
  // folder.
  if (!localFolder_.empty()) {
    for (int row = 0; row < window_->localList->count(); ++row) {
      // Rows are walked in order, so the paths follow the list's order.
      if (!window_->localList->item(row)->isSelected() || static_cast<size_t>(row) >= localEntries_.size()) continue;
      paths.push_back(JoinPath(localFolder_, GetString(localEntries_[static_cast<size_t>(row)], "name")));
    }
  }
  if (paths.empty()) {
    window_->SetStatus("Select local files or folders to send");
    return;
  }
  Send(paths);
}

void FilesWindow::Send(const std::vector<std::string>& paths) {
  SendJob job;
  for (const auto& p : paths) job.paths.emplace_back(p);
  // Unlike SendDropped, this targets the remote folder on view, or the default folder when it is
  // shorter than 4 characters.
  job.dest = DestinationFor(remoteFolder_);
  link_->EnqueueSend(std::move(job));
}

void FilesWindow::SendDropped(const std::vector<std::string>& paths) {
  SendJob job;
  for (const auto& p : paths) job.paths.emplace_back(p);
  link_->EnqueueSend(std::move(job));
}

void FilesWindow::GetSelected() {
  std::vector<std::string> names;
  for (int row = 0; row < window_->remoteList->count(); ++row) {
    if (!window_->remoteList->item(row)->isSelected() || static_cast<size_t>(row) >= remoteEntries_.size()) continue;
    names.push_back(GetString(remoteEntries_[static_cast<size_t>(row)], "name"));
  }
  // Nothing is fetched from the remote drive list (empty remote folder).
  if (names.empty() || remoteFolder_.empty()) {
    window_->SetStatus("Select remote files or folders to receive");
    return;
  }
  // The receive folder is set before the requests go out, so their results land in the local
  // folder on view.
  link_->SetReceiveFolder(DestinationFor(localFolder_));
  // Each selected name becomes its own "get"; a failed send is not reported here.
  for (const auto& name : names) link_->SendFilesMessage(MakeGet(JoinPath(remoteFolder_, name)));
}

void FilesWindow::Tick() {
  if (!window_) return;
  const FilesLink::Status s = link_->TransferStatus();
  std::string text = s.text;
  // The link's transfer text wins; only without it does the line show the channel state.
  if (text.empty()) text = link_->ChannelOpen() ? "Ready" : "Connecting files channel...";
  // The label is rewritten only when the text changes, not on every 200 ms tick.
  if (text != shownStatus_) {
    window_->SetStatus(text);
    shownStatus_ = text;
  }
  // A percent of -1 leaves the bar at its last value.
  if (s.percent >= 0) window_->progress->setValue(s.percent);
}

}  // namespace morvanta
