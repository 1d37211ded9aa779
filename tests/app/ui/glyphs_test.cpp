// Every text the UI shows can be drawn with the fonts the package depends on:
// no character of a window title, button, label, list entry, menu item, the
// viewer's strip or a notice falls back to an empty box. The test draws with
// those fonts only (a fontconfig configuration that accepts nothing else), so
// an emoji font or a CJK font on the developer's machine hides nothing.
//
// It walks the windows as the program builds them (the main window in both
// themes, the prompt, a notice, the About box, the banner, the files window on
// a sample folder, the viewer window with its menus) and, as a net for texts
// only painted or built in code this walk does not reach, every string
// literal under src/ that holds a character outside ASCII.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/ui/about.h"
#include "app/ui/banner.h"
#include "app/ui/main_window.h"
#include "app/ui/notice.h"
#include "app/ui/prompt.h"
#include "app/ui/theme.h"
#include "files/files_link.h"
#include "files/files_window.h"
#include "session/status_text.h"
#include "support/temp_home.h"
#include "viewer/picture_window.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;

// --- the fonts of the package's dependencies only ---------------------------

std::vector<std::string> PackageFontFiles(const std::string& package) {
  std::vector<std::string> files;
  const std::string command = "dpkg-query -L " + package + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return files;
  char line[4096];
  while (fgets(line, sizeof line, pipe)) {
    std::string path(line);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    for (const char* ending : {".ttf", ".otf", ".ttc"})
      if (path.size() > 4 && path.compare(path.size() - 4, 4, ending) == 0 && fs::is_regular_file(path))
        files.push_back(path);
  }
  pclose(pipe);
  return files;
}

// Set up before the QApplication: fontconfig reads its configuration once.
class FontEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    std::istringstream packages(MORVANTA_UI_FONT_PACKAGES);
    std::string package;
    while (packages >> package) {
      const auto files = PackageFontFiles(package);
      if (files.empty()) missing += package + " ";
      fontFiles.insert(fontFiles.end(), files.begin(), files.end());
    }
    // The system's configuration (aliases such as sans-serif, hinting), then
    // every font rejected but the packages' files. Fontconfig applies the
    // rule to the folders it scans too: the files' folders are accepted.
    std::set<std::string> accepted(fontFiles.begin(), fontFiles.end());
    for (const auto& f : fontFiles)
      for (fs::path d = fs::path(f).parent_path(); d != d.root_path() && !d.empty(); d = d.parent_path())
        accepted.insert(d.string());
    std::ofstream conf(temp_.root() / "fonts.conf");
    conf << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
         << "  <include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>\n"
         << "  <cachedir>" << (temp_.root() / "fc-cache").string() << "</cachedir>\n"
         << "  <selectfont>\n    <acceptfont>\n";
    for (const auto& f : accepted) conf << "      <glob>" << f << "</glob>\n";
    conf << "    </acceptfont>\n    <rejectfont><glob>*</glob></rejectfont>\n  </selectfont>\n</fontconfig>\n";
    conf.close();
    setenv("FONTCONFIG_FILE", (temp_.root() / "fonts.conf").c_str(), 1);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QApplication>(argc_, argv_);
    ApplyTheme(nullptr);
  }
  void TearDown() override { app_.reset(); }

  std::vector<std::string> fontFiles;
  std::string missing;

 private:
  testing::TempHome temp_;
  int argc_ = 1;
  char name_[16] = "test_ui_glyphs";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

FontEnvironment* const g_fonts =
    static_cast<FontEnvironment*>(::testing::AddGlobalTestEnvironment(new FontEnvironment));

// --- checking texts -----------------------------------------------------------

std::string Hex(char32_t c) {
  char buffer[16];
  snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
  return buffer;
}

// Collects the characters a font cannot draw, with where they were seen.
struct GlyphCheck {
  std::vector<std::string> problems;
  int texts = 0;

  void Text(const QString& text, const QFont& font, const std::string& where) {
    ++texts;
    const QFontMetrics metrics(font);
    for (char32_t c : text.toUcs4()) {
      if (c < 0x20 || c == 0x7F) continue;  // \t before a menu shortcut, \n between lines
      if (!metrics.inFontUcs4(c))
        problems.push_back(where + ": " + Hex(c) + " in \"" + text.toStdString() + "\" (font " +
                           font.family().toStdString() + ")");
    }
  }

  // The window's title and every text of it and its children.
  void Widget(QWidget* root, const std::string& where) {
    std::vector<QWidget*> widgets{root};
    for (QWidget* child : root->findChildren<QWidget*>()) widgets.push_back(child);
    for (QWidget* w : widgets) {
      const QFont& font = w->font();
      const std::string at = where + " / " + w->metaObject()->className();
      if (w->isWindow()) Text(w->windowTitle(), font, at + " title");
      if (!w->toolTip().isEmpty()) Text(w->toolTip(), font, at + " tip");
      if (auto* label = qobject_cast<QLabel*>(w)) Text(label->text(), font, at);
      if (auto* button = qobject_cast<QAbstractButton*>(w)) Text(button->text(), font, at);
      if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        if (edit->echoMode() == QLineEdit::Normal) Text(edit->text(), font, at);
        Text(edit->placeholderText(), font, at + " cue");
      }
      if (auto* list = qobject_cast<QListWidget*>(w))
        for (int i = 0; i < list->count(); ++i) Text(list->item(i)->text(), font, at + " entry");
      for (QAction* action : w->actions()) Text(action->text(), font, at + " menu item");
    }
  }

  std::string Report() const {
    std::string out;
    for (const auto& p : problems) out += p + "\n";
    return out;
  }
};

// Runs `open` (which shows a modal window or a menu and waits for it) and
// checks the window or menu while it is up, then closes it.
void WhileUp(GlyphCheck& check, const std::string& where, const std::function<void()>& open) {
  bool seen = false;
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QWidget* up = QApplication::activePopupWidget();
    if (!up) up = QApplication::activeModalWidget();
    if (!up) return;
    seen = true;
    check.Widget(up, where);
    up->close();
  });
  poll.start();
  open();
  poll.stop();
  EXPECT_TRUE(seen) << where << " did not show";
}

class GlyphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_fonts->missing.empty())
        << "font packages not installed: " << g_fonts->missing << "(scripts/install-deps installs them)";
  }
  void TearDown() override {
    EXPECT_GT(check.texts, 0);
    EXPECT_TRUE(check.problems.empty()) << "characters the package's fonts cannot draw:\n" << check.Report();
  }
  GlyphCheck check;
};

TEST_F(GlyphTest, OnlyThePackagesFontsAreUsed) {
  // The fonts Qt can choose from are the packages' files: a system with more
  // fonts must not let a missing glyph pass.
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
  FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
  ASSERT_NE(nullptr, fonts);
  const std::set<std::string> allowed(g_fonts->fontFiles.begin(), g_fonts->fontFiles.end());
  EXPECT_GT(fonts->nfont, 0);
  for (int i = 0; i < fonts->nfont; ++i) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) == FcResultMatch) {
      EXPECT_TRUE(allowed.count(reinterpret_cast<const char*>(file))) << file;
    }
  }
  FcFontSetDestroy(fonts);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);

  // Fallback fonts count: inFont answers for what is drawn, and the folder
  // symbol the files window once put before every folder is in none of them.
  const QFontMetrics metrics(Fonts().ui);
  EXPECT_TRUE(metrics.inFontUcs4(U'A'));
  EXPECT_FALSE(metrics.inFontUcs4(0x1F4C1));
  check.Text("A", Fonts().ui, "sanity");
}

TEST_F(GlyphTest, MainWindowPromptNoticeAboutAndBanner) {
  for (bool dark : {true, false}) {
    SetDarkTheme(dark);
    ApplyTheme(nullptr);
    KVXMain window{MainWindowCommands{}};
    window.SetOwnId("418207356");
    window.SetPassword("k7fq2m9x");
    window.show();
    const std::string theme = dark ? "main window (dark)" : "main window (light)";
    const std::string statuses[] = {
        kStatusStarting,
        kStatusConnecting,
        kStatusIdCopied,
        kStatusPasswordCopied,
        kStatusNoNewPasswordInSession,
        kStatusNewPasswordSet,
        kStatusPartnerLeftBeforeAnswer,
        ReadyStatus("418207356"),
        RejectedPasswordStatus("734105982"),
        SessionEndedStatus("734105982"),
        BeingControlledStatus("734105982", "connecting", 0),
        BeingControlledStatus("734105982", "RELAY", 30),
        RetryingStatus("", "replaced", 300000),
        RetryingStatus("", "http 429", 3000),
        OutgoingStatus("734105982", "verified - code 123 456"),
        OutgoingEndedStatus(false, "security check failed"),
    };
    for (const std::string& status : statuses) {
      window.SetStatus(status);
      check.Widget(&window, theme);
    }
    // The theme button's other text.
    for (QPushButton* b : window.findChildren<QPushButton*>())
      if (b->text().endsWith(" theme")) b->click();
    check.Widget(&window, theme + " after the theme button");

    KVXAsk prompt(QString::fromStdString(IncomingPromptText("734105982")), kPromptTimeout, &window);
    prompt.show();
    check.Widget(&prompt, "prompt");
    prompt.Deny();

    WhileUp(check, "About box", [&] { ShowAbout(&window); });
  }
  SetDarkTheme(true);
  ApplyTheme(nullptr);

  // Notices are painted: the lines as laid out, a long path shortened.
  for (const std::string& text :
       {WrongPasswordNotice("734105982"), std::string(kPasswordChangedNotice),
        FileReceivedNotice("734105982", "/home/alex/Downloads/Quarterly planning/" + std::string(120, 'x') +
                                            "/2024 budget draft (final, v3).xlsx")}) {
    ShowNotice(QString::fromStdString(text));
    ASSERT_NE(nullptr, CurrentNotice());
    check.Widget(CurrentNotice(), "notice");
    for (const QString& line : LayoutNoticeText(CurrentNotice()->text(), Fonts().ui, 348, 56))
      check.Text(line, Fonts().ui, "notice line");
    CurrentNotice()->close();
  }

  KVXBanner banner([] {});
  banner.SetSafetyCode("123 456");
  check.Widget(&banner, "banner");
  check.Text(banner.Text(), banner.font(), "banner");
}

TEST_F(GlyphTest, FilesWindowOnASampleFolder) {
  testing::TempHome home;
  const std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home.root().c_str(), 1);
  const fs::path folder = home.root() / "Desktop" / "Morvanta Remote";
  fs::create_directories(folder / "Holiday photos");
  std::ofstream(folder / "notes.txt") << "twelve bytes";
  std::ofstream(folder / "Pr\xC3\xA4sentation \xE2\x80\x93 final.pdf") << std::string(3000, 'x');

  for (bool dark : {true, false}) {
    FilesWindowSettings settings{"418207356", dark, Fonts().ui, Fonts().button,
                                 [](QWidget* w) { w->setFont(Fonts().ui); }};
    FilesWindow window(std::make_shared<FilesLink>(FilesLinkPorts{}), settings);
    window.Open();
    ASSERT_NE(nullptr, window.Widget());
    check.Widget(window.Widget(), "files window");
    // The drive list ("This PC") on the left.
    auto* up = window.Widget()->findChildren<QPushButton*>()[0];
    for (int i = 0; i < 32 && window.Widget()->findChildren<QLineEdit*>()[0]->text() != "This PC"; ++i) up->click();
    // The partner's drives and one of its folders on the right.
    window.OnEvent(Json::parse(R"({"op":"listing","path":"","entries":[{"name":"C:\\","dir":true,"size":0}]})"));
    check.Widget(window.Widget(), "files window, drive lists");
    window.OnEvent(Json::parse(R"({"op":"listing","path":"C:\\Users\\alex","entries":[
      {"name":"Documents","dir":true,"size":0},{"name":"report.docx","dir":false,"size":48213}]})"));
    check.Widget(window.Widget(), "files window, remote folder");
  }
  setenv("HOME", oldHome.c_str(), 1);
}

struct QuietHost final : PictureWindowHost {
  Monitors monitors;
  TitleFacts SessionFacts() override {
    TitleFacts f;
    f.targetId = "734105982";
    f.pathStatus = "DIRECT";
    f.viewOnly = true;
    f.safetyCode = "123 456";
    f.hostProblem = "host cannot capture its screen";
    return f;
  }
  Monitors HostMonitors() override { return monitors; }
  std::string HostProblem() override { return "host cannot capture its screen"; }
  bool ClipboardSyncOn() override { return true; }
  void PrepareWindow(QWidget* window) override { window->setFont(Fonts().ui); }
  void SelectHostMonitor(int32_t) override {}
  void OpenFilesWindow() override {}
  void ToggleClipboardSync() override {}
  void SendDroppedFiles(std::vector<std::string>) override {}
  void RequestSessionEnd() override {}
  void SaveViewMode(bool) override {}
};

TEST_F(GlyphTest, ViewerWindowStripTitleAndMenus) {
  ViewerPicture picture;
  QuietHost host;
  std::atomic<bool> viewOnly{false};
  PictureWindow window(picture, host, viewOnly, true);
  window.resize(1280, 760);
  window.show();
  window.grab();  // lays out the strip
  window.RefreshTitle();
  check.Widget(&window, "viewer window");

  // The strip in every state, with the font it is painted with.
  QFont stripFont = window.font();
  stripFont.setPixelSize(std::max(1, StripFontPixels(window.StripHeight())));
  stripFont.setWeight(QFont::DemiBold);
  for (int bits = 0; bits < 16; ++bits) {
    const StripState state{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) ? 2 : 0, 1};
    for (StripButton b : {StripButton::Files, StripButton::Monitor, StripButton::Clipboard, StripButton::Control,
                          StripButton::ViewMode, StripButton::Menu})
      check.Text(QString::fromStdString(StripText(b, state)), stripFont, "strip");
  }

  // The window menu (a right click on the strip) and the monitor menu, before
  // and after the host's monitor list arrived.
  auto press = [&window](Qt::MouseButton button, QPoint at) {
    QMouseEvent event(QEvent::MouseButtonPress, at, window.mapToGlobal(at), button, button, Qt::NoModifier);
    QApplication::sendEvent(&window, &event);
  };
  WhileUp(check, "window menu", [&] { press(Qt::RightButton, QPoint(640, window.StripHeight() / 2)); });
  const QFontMetrics metrics(stripFont);
  auto monitorButton = [&] {
    const auto buttons = LayOutStrip(window.width(), window.StripHeight(), StripState{false, true, false, 0, 0},
                                     [&metrics](const std::string& t) {
                                       return metrics.horizontalAdvance(QString::fromStdString(t));
                                     });
    return QPoint(buttons[1].rect.left + 4, window.StripHeight() / 2);
  };
  WhileUp(check, "monitor menu (waiting)", [&] { press(Qt::LeftButton, monitorButton()); });
  host.monitors.list = Json::parse(R"([{"i":0,"w":1920,"h":1080,"primary":true},{"i":1,"w":1280,"h":1024,"primary":false}])");
  host.monitors.current = 1;
  window.grab();
  WhileUp(check, "monitor menu", [&] { press(Qt::LeftButton, monitorButton()); });
}

// --- string literals of the sources -------------------------------------------

void AppendUtf8(std::string& out, char32_t c) {
  QString s = QString::fromUcs4(&c, 1);
  out += s.toStdString();
}

// The string literals of a C++ source, escapes decoded, each with its line.
// Comments and character literals are skipped.
std::vector<std::pair<int, std::string>> StringLiterals(const std::string& src) {
  std::vector<std::pair<int, std::string>> found;
  int line = 1;
  size_t i = 0;
  auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  while (i < src.size()) {
    const char c = src[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (src.compare(i, 2, "//") == 0) {
      while (i < src.size() && src[i] != '\n') ++i;
    } else if (src.compare(i, 2, "/*") == 0) {
      const size_t end = src.find("*/", i + 2);
      const size_t stop = end == std::string::npos ? src.size() : end + 2;
      for (; i < stop; ++i)
        if (src[i] == '\n') ++line;
    } else if (c == '\'') {
      // A digit separator (1'000) or a character literal.
      if (i > 0 && isHex(src[i - 1]) && i + 1 < src.size() && isHex(src[i + 1])) {
        ++i;
        continue;
      }
      for (++i; i < src.size() && src[i] != '\''; ++i)
        if (src[i] == '\\') ++i;
      ++i;
    } else if (c == '"' && i > 0 && src[i - 1] == 'R') {
      const size_t open = src.find('(', i);
      const std::string close = ")" + src.substr(i + 1, open - i - 1) + "\"";
      const size_t end = src.find(close, open);
      const size_t stop = end == std::string::npos ? src.size() : end;
      found.emplace_back(line, src.substr(open + 1, stop - open - 1));
      for (; i < stop + close.size() && i < src.size(); ++i)
        if (src[i] == '\n') ++line;
    } else if (c == '"') {
      const int start = line;
      std::string text;
      for (++i; i < src.size() && src[i] != '"' && src[i] != '\n'; ++i) {
        if (src[i] != '\\' || i + 1 >= src.size()) {
          text += src[i];
          continue;
        }
        const char e = src[++i];
        if (e == 'x') {
          unsigned v = 0;
          while (i + 1 < src.size() && isHex(src[i + 1])) v = v * 16 + std::stoul(std::string(1, src[++i]), nullptr, 16);
          text += static_cast<char>(v);
        } else if (e == 'u' || e == 'U') {
          const size_t n = e == 'u' ? 4 : 8;
          AppendUtf8(text, static_cast<char32_t>(std::stoul(src.substr(i + 1, n), nullptr, 16)));
          i += n;
        } else if (e >= '0' && e <= '7') {
          unsigned v = static_cast<unsigned>(e - '0');
          for (int k = 0; k < 2 && i + 1 < src.size() && src[i + 1] >= '0' && src[i + 1] <= '7'; ++k)
            v = v * 8 + static_cast<unsigned>(src[++i] - '0');
          text += static_cast<char>(v);
        } else if (e == '\n') {
          ++line;
        } else {
          text += ' ';  // \n, \t, \" and the like: ASCII
        }
      }
      ++i;
      found.emplace_back(start, text);
    } else {
      ++i;
    }
  }
  return found;
}

TEST(SourceLiterals, ReaderDecodesEscapesAndSkipsComments) {
  const auto literals = StringLiterals(
      "// \"\xF0\x9F\x93\x81 in a comment\"\n"
      "/* \"\xE2\x98\xB0\" */ char q = '\"'; int n = 1'000;\n"
      "auto a = \"\\xF0\\x9F\\x93\\x81 Files\";\n"
      "auto b = u8\"\\u21BB\" \"\\U0001F4C1\";\n"
      "auto c = R\"x(raw \xE2\x86\x92 \")x\";\n");
  const std::vector<std::pair<int, std::string>> want = {
      {3, "\xF0\x9F\x93\x81 Files"}, {4, "\xE2\x86\xBB"}, {4, "\xF0\x9F\x93\x81"}, {5, "raw \xE2\x86\x92 \""}};
  EXPECT_EQ(want, literals);
}

TEST_F(GlyphTest, EveryLiteralOutsideAsciiUnderSrc) {
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(MORVANTA_SOURCE_DIR) / "src")) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string file = fs::relative(entry.path(), MORVANTA_SOURCE_DIR).string();
    for (const auto& [line, text] : StringLiterals(source)) {
      bool ascii = true;
      for (unsigned char ch : text) ascii = ascii && ch < 0x80;
      if (ascii) continue;
      const QString q = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
      check.Text(q, Fonts().ui, file + ":" + std::to_string(line));
      check.Text(q, Fonts().button, file + ":" + std::to_string(line) + " (bold)");
    }
  }
  EXPECT_GT(files, 100);
  if (check.texts == 0) check.Text("A", Fonts().ui, "no literal outside ASCII");
}

}  // namespace
}  // namespace morvanta
