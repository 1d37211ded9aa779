/*
 * Checks the files window at three levels: the helpers that turn listing entries into row text,
 * icons and send destinations; the recolouring of one-colour icons to the theme's text colour; and
 * a live window opened on a temporary home. The fixture points HOME at a fresh folder holding a
 * sample receive folder, opens the window, and finds its two lists, local at index 0 and remote at
 * index 1. Remote listings are fed in through OnEvent as parsed JSON, the same shape the helpers
 * accept. Rows are compared by their drawn icon images, so equal icons mean identical pixels.
 */
#include "files/files_window.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/files_link.h"
#include "support/temp_home.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;

TEST(FilesWindowText, EntriesAndDestinations) {
  // A folder shows its bare name whatever its size; a file adds three spaces and its size in
  // parentheses, so 1536 bytes read as 1.5 KB.
  EXPECT_EQ(EntryText(Json{{"name", "Docs"}, {"dir", true}, {"size", 0}}), "Docs");
  EXPECT_EQ(EntryText(Json{{"name", "a.txt"}, {"dir", false}, {"size", 1536}}), "a.txt   (1.5 KB)");
  // Short destinations (the drive list, "/") leave the choice to the receiver.
  for (const char* folder : {"", "/", "/ab"}) EXPECT_EQ(DestinationFor(folder), "") << folder;
  // A four-character path is passed through unchanged.
  EXPECT_EQ(DestinationFor("/tmp"), "/tmp");
}

TEST(FilesWindowText, IconsTellDrivesHomeFoldersAndFilesApart) {
  struct Case {
    const char* name;
    bool dir;
    bool inDriveList;
    EntryIcon icon;
  };
  // Drive and Home only arise for directories inside a drive list. Outside one, a drive-like name
  // such as "/" is a Folder, and a non-directory is always a File, even when it has a drive name.
  const Case cases[] = {
      {"/", true, true, EntryIcon::Drive},
      {"C:\\", true, true, EntryIcon::Drive},  // a Windows host's drive list
      {"d:", true, true, EntryIcon::Drive},
      {"/home/alex", true, true, EntryIcon::Home},
      {"C:\\Users", true, true, EntryIcon::Home},
      {"/", true, false, EntryIcon::Folder},  // only a drive list holds drives
      {"Docs", true, false, EntryIcon::Folder},
      {"C:", false, true, EntryIcon::File},
      {"a.txt", false, false, EntryIcon::File},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.icon, EntryIconFor(Json{{"name", c.name}, {"dir", c.dir}, {"size", 0}}, c.inDriveList))
        << c.name << (c.inDriveList ? " in a drive list" : "");
  }
}

TEST(FilesWindowText, ListingKeepsOnlyWellFormedEntries) {
  // Only objects with a string name, a boolean dir and a non-negative whole-number size survive. A
  // numeric name, a missing dir, a negative, fractional or string size, and a bare string are each
  // dropped, leaving two of the eight entries.
  const Json listing = Json::parse(R"({"op":"listing","path":"/x","entries":[
    {"name":"ok","dir":true,"size":0},
    {"name":"file","dir":false,"size":12},
    {"name":7,"dir":true,"size":0},
    {"name":"nodir","size":1},
    {"name":"negative","dir":false,"size":-1},
    {"name":"fraction","dir":false,"size":1.5},
    "not an object",
    {"name":"strsize","dir":false,"size":"3"}]})");
  const Json kept = WellFormedEntries(listing);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["name"], "ok");
  EXPECT_EQ(kept[1]["name"], "file");
  // An entries value that is not an array gives an empty result rather than an error.
  EXPECT_TRUE(WellFormedEntries(Json{{"entries", "nope"}}).empty());
  Json many{{"entries", Json::array()}};
  // 6000 valid entries are cut to the first 5000.
  for (int i = 0; i < 6000; ++i) many["entries"].push_back(Json{{"name", "n"}, {"dir", false}, {"size", i}});
  EXPECT_EQ(WellFormedEntries(many).size(), 5000u);
}

// A 16 × 16 icon: a disc of `fill` with an anti-aliased edge, and a ring of
// `edge` around it when that is given.
QPixmap Disc(QColor fill, std::optional<QColor> edge = std::nullopt) {
  // The image starts transparent, so pixels outside the disc have alpha zero and the anti-aliased
  // rim has partial alpha; the recolour checks below rely on that spread.
  QImage image(16, 16, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // The 2-pixel pen straddles the ellipse outline; with no edge, only the brush paints.
  p.setPen(edge ? QPen(*edge, 2) : Qt::NoPen);
  p.setBrush(fill);
  p.drawEllipse(QRectF(2, 2, 12, 12));
  p.end();
  return QPixmap::fromImage(image);
}

TEST(FilesWindowIcons, OneColourIconsTakeTheTextColourOthersStay) {
  const QColor darkText(232, 232, 236), lightText(20, 20, 20);
  struct Case {
    const char* what;
    QPixmap icon;
    QColor text;
    bool recoloured;
  };
  // Each one-colour disc contrasts with the text colour it is given and must still take that
  // colour. A disc with a differently coloured outline, a coloured disc and a null pixmap must all
  // come back unchanged.
  const Case cases[] = {
      {"dark symbolic icon, dark theme", Disc(QColor(46, 52, 54)), darkText, true},
      {"light symbolic icon, light theme", Disc(QColor(238, 238, 236)), lightText, true},
      {"grey page with a darker outline", Disc(QColor(250, 250, 250), QColor(120, 120, 120)), lightText, false},
      {"coloured icon", Disc(QColor(60, 130, 230), QColor(30, 70, 150)), darkText, false},
      {"empty icon", QPixmap(), darkText, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both sides are converted to ARGB32, so pixels compare in one format whatever the pixmap
    // stores internally.
    const QImage before = c.icon.toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage after = ThemedIcon(c.icon, c.text).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(before.size(), after.size());
    if (!c.recoloured) {
      EXPECT_EQ(before, after);
      continue;
    }
    for (int y = 0; y < before.height(); ++y)
      for (int x = 0; x < before.width(); ++x) {
        const QRgb b = before.pixel(x, y), a = after.pixel(x, y);
        // Recolouring must keep every pixel's alpha, so the shape and its anti-aliased rim stay as
        // they were.
        ASSERT_EQ(qAlpha(b), qAlpha(a)) << "the shape stays: " << x << "," << y;
        // Pixmaps keep premultiplied pixels: nearly transparent ones lose
        // their colour's precision.
        if (qAlpha(a) >= 64) {
          ASSERT_NEAR(c.text.red(), qRed(a), 2) << x << "," << y;
          ASSERT_NEAR(c.text.green(), qGreen(a), 2) << x << "," << y;
          ASSERT_NEAR(c.text.blue(), qBlue(a), 2) << x << "," << y;
        }
      }
  }
}

// The files window on a fresh home folder holding a sample folder.
class FilesWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // setenv changes HOME for the whole test process, so the old value is kept for TearDown.
    if (const char* old = getenv("HOME")) oldHome_ = old;
    setenv("HOME", home_.root().c_str(), 1);
    const fs::path folder = home_.root() / "Desktop" / "Morvanta Remote";
    fs::create_directories(folder / "Docs");
    // The 1536 bytes make the file row read 1.5 KB.
    std::ofstream(folder / "a.txt") << std::string(1536, 'x');
    window_ = std::make_unique<FilesWindow>(link_, FilesWindowSettings{"418207356", true, QFont(), QFont(), nullptr});
    // Open builds the widget. The window is expected to hold exactly two lists: local first,
    // remote second.
    window_->Open();
    ASSERT_NE(nullptr, window_->Widget());
    lists_ = window_->Widget()->findChildren<QListWidget*>();
    ASSERT_EQ(2, lists_.size());
  }
  void TearDown() override {
    window_.reset();
    if (!oldHome_.empty()) setenv("HOME", oldHome_.c_str(), 1);
  }

  // Each row's text and its icon as drawn.
  struct Row {
    QString text;
    QImage icon;
  };
  static std::vector<Row> Rows(QListWidget* list) {
    std::vector<Row> rows;
    for (int i = 0; i < list->count(); ++i)
      rows.push_back({list->item(i)->text(), list->item(i)->icon().pixmap(list->iconSize()).toImage()});
    return rows;
  }
  // An icon counts as visible once any pixel is more than half opaque; a null or fully transparent
  // icon is not visible.
  static bool Visible(const QImage& icon) {
    for (int y = 0; y < icon.height(); ++y)
      for (int x = 0; x < icon.width(); ++x)
        if (qAlpha(icon.pixel(x, y)) > 128) return true;
    return false;
  }

  testing::TempHome home_;
  std::string oldHome_;
  std::shared_ptr<FilesLink> link_ = std::make_shared<FilesLink>(FilesLinkPorts{});
  std::unique_ptr<FilesWindow> window_;
  QList<QListWidget*> lists_;
};

TEST_F(FilesWindowTest, EveryEntryOfBothListsHasAnIconBeforeItsName) {
  // The icons fill the 20-pixel rows but for a small margin.
  EXPECT_EQ(QSize(16, 16), lists_[0]->iconSize());

  // The local list starts in the sample folder made by SetUp, with the folder before the file.
  auto local = Rows(lists_[0]);
  ASSERT_EQ(2u, local.size());
  EXPECT_EQ("Docs", local[0].text);
  EXPECT_EQ("a.txt   (1.5 KB)", local[1].text);
  const QImage folder = local[0].icon, file = local[1].icon;
  EXPECT_TRUE(Visible(folder));
  EXPECT_TRUE(Visible(file));
  // Folders and files must draw differently; the later checks reuse these two images as the
  // reference icons.
  EXPECT_NE(folder, file);

  // Up to the drive list: "/" is a drive, the home folder has its own icon.
  auto* path = window_->Widget()->findChildren<QLineEdit*>()[0];
  auto* up = window_->Widget()->findChildren<QPushButton*>()[0];
  // Each Up click climbs one level towards the drive list. The 32-click bound stops the loop if
  // the label never appears, and the assert below then fails.
  for (int i = 0; i < 32 && path->text() != "This PC"; ++i) up->click();
  ASSERT_EQ("This PC", path->text());
  local = Rows(lists_[0]);
  ASSERT_EQ(2u, local.size());
  EXPECT_EQ("/", local[0].text);
  // The drive list holds the root and the home folder, which here is the temporary root.
  EXPECT_EQ(QString::fromStdString(home_.root().string()), local[1].text);
  for (const Row& r : local) EXPECT_TRUE(Visible(r.icon)) << r.text.toStdString();
  EXPECT_NE(local[0].icon, local[1].icon);
  EXPECT_NE(folder, local[0].icon) << "a drive is no folder";

  // The remote side: a Windows host's drive list, then one of its folders.
  window_->OnEvent(Json::parse(R"({"op":"listing","path":"","entries":[{"name":"C:\\","dir":true,"size":0}]})"));
  auto remote = Rows(lists_[1]);
  ASSERT_EQ(1u, remote.size());
  EXPECT_EQ("C:\\", remote[0].text);
  EXPECT_EQ(local[0].icon, remote[0].icon) << "drives look alike on both sides";
  // A non-empty path is an ordinary folder, so its rows take the same folder and file icons as the
  // local list.
  window_->OnEvent(Json::parse(R"({"op":"listing","path":"C:\\Users","entries":[
    {"name":"alex","dir":true,"size":0},{"name":"notes.txt","dir":false,"size":12}]})"));
  remote = Rows(lists_[1]);
  ASSERT_EQ(2u, remote.size());
  EXPECT_EQ("alex", remote[0].text);
  EXPECT_EQ("notes.txt   (12 B)", remote[1].text);
  EXPECT_EQ(folder, remote[0].icon);
  EXPECT_EQ(file, remote[1].icon);
}

TEST_F(FilesWindowTest, UpAndRefreshButtonsShowIconsRefreshHasATip) {
  const auto buttons = window_->Widget()->findChildren<QPushButton*>();
  // Indices 0 to 3 are two pairs, each an Up button with text and an icon-only button; the first
  // pair drives the local list, as the climb above uses buttons[0]. Send and Get follow at 4 and
  // 5.
  ASSERT_EQ(6, buttons.size());
  const struct {
    int index;
    const char* text;
  } expected[] = {{0, "Up"}, {1, ""}, {2, "Up"}, {3, ""}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.index);
    EXPECT_EQ(e.text, buttons[e.index]->text());
    EXPECT_TRUE(Visible(buttons[e.index]->icon().pixmap(buttons[e.index]->iconSize()).toImage()));
  }
  // Only the first icon-only button's tip is checked.
  EXPECT_EQ("Refresh", buttons[1]->toolTip());
  EXPECT_EQ("Send \u2192", buttons[4]->text());
  EXPECT_EQ("\u2190 Get", buttons[5]->text());
}

}  // namespace
}  // namespace morvanta
