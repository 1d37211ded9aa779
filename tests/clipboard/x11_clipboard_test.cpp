// The Qt clipboard backend on a real X server, with xclip as the user's other
// programs: what they copy is reported and read, what we write they read, on
// the CLIPBOARD selection.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include "clipboard/clip_sync.h"
#include "platform/clipboard.h"
#include "platform/clipboard_dib.h"
#include "xvfb_display.h"

namespace morvanta {
namespace {

// Set only when both tools exist and Xvfb reported a display number; each test asserts it, so
// missing tools make the tests fail rather than pass without running.
bool g_ready = false;

// Starts a private X server before the application, so the xcb platform connects to it, and xclip
// children started by QProcess inherit the same DISPLAY.
class X11Environment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // Any missing piece returns early and leaves g_ready false.
    if (QStandardPaths::findExecutable("Xvfb").isEmpty() || QStandardPaths::findExecutable("xclip").isEmpty()) return;
    display_ = std::make_unique<testing::XvfbDisplay>();
    if (display_->Name().empty()) return;
    qputenv("DISPLAY", display_->Name().c_str());
    qputenv("QT_QPA_PLATFORM", "xcb");
    app_ = std::make_unique<QGuiApplication>(argc_, argv_);
    g_ready = true;
  }
  void TearDown() override {
    // The application goes first, while the server it is connected to still runs.
    app_.reset();
    display_.reset();
  }

 private:
  int argc_ = 1;
  char name_[20] = "test_clipboard_x11";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<testing::XvfbDisplay> display_;
  std::unique_ptr<QGuiApplication> app_;
};
[[maybe_unused]] ::testing::Environment* const g_x11 = ::testing::AddGlobalTestEnvironment(new X11Environment);

// Keeps this process's event loop running (it owns the selection whenever it
// wrote last) until `done` or 10 s.
bool PumpUntil(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 10000) return false;
    // Each pass waits at most 10 ms for events, so done() is polled often while this process keeps
    // answering selection requests.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Runs the event loop for a fixed time, to give a report that should not happen the chance to
// arrive.
void PumpFor(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Runs xclip with `args` on the CLIPBOARD selection, feeding `input`;
// returns its standard output.
QByteArray Xclip(QStringList args, const QByteArray& input = {}) {
  QProcess xclip;
  args.prepend("clipboard");
  // Prepended in reverse order, so the arguments start with "-selection clipboard".
  args.prepend("-selection");
  xclip.start("xclip", args);
  // If xclip does not start within 5 s, the output is empty.
  if (!xclip.waitForStarted(5000)) return {};
  xclip.write(input);
  // Closing stdin gives xclip end of input when it reads its data from standard input.
  xclip.closeWriteChannel();
  QByteArray out;
  PumpUntil([&] {
    out += xclip.readAllStandardOutput();
    return xclip.state() == QProcess::NotRunning;
  });
  // One last read catches output that arrived between the final poll and the process exit.
  out += xclip.readAllStandardOutput();
  return out;
}

std::vector<uint32_t> Pixels(const QImage& image) {
  // Converting first means that RGB32 sources and PNG-decoded images of any format compare as the
  // same 0xAARRGGBB values.
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  std::vector<uint32_t> out;
  for (int y = 0; y < argb.height(); ++y)
    for (int x = 0; x < argb.width(); ++x) out.push_back(argb.pixel(x, y));
  return out;
}

// Red follows the column, green the row and blue x ^ y, so a flipped, transposed or
// channel-swapped result differs; for width 67, x = 66 gives red 66 × 255 / 67 = 251.
QImage Gradient(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x * 255 / width, y * 255 / height, (x ^ y) & 0xFF));
  return image;
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_ready) << "Xvfb or xclip is missing or did not start (scripts/install-deps installs them)";
    clipboard_ = CreateClipboard();
    ASSERT_TRUE(clipboard_);
    // Counts reports only, so tests can wait for a new one.
    clipboard_->SetChangedHandler([this] { ++reports_; });
  }
  // Puts a PNG file on the clipboard the way a user's program would.
  void CopyPng(const QImage& image) {
    ASSERT_TRUE(dir_.isValid());
    const QString path = dir_.filePath("copied.png");
    ASSERT_TRUE(image.save(path, "PNG"));
    // The count is recorded before the copy, so the wait below waits for a new report and not for
    // an old one.
    const int before = reports_;
    // With -i and a file path, xclip reads the file and offers it under the image/png target.
    Xclip({"-t", "image/png", "-i", path});
    ASSERT_TRUE(PumpUntil([&] { return reports_ > before; })) << "the change was reported";
  }

  std::unique_ptr<Clipboard> clipboard_;
  int reports_ = 0;
  QTemporaryDir dir_;
};

TEST_F(X11ClipboardTest, OtherProgramsTextIsReportedAndRead) {
  const QByteArray text = QString::fromUtf8("Grüße, 世界 🙂\nline two").toUtf8();
  const uint64_t before = clipboard_->ChangeCount();
  Xclip({"-i"}, text);
  ASSERT_TRUE(PumpUntil([&] { return reports_ > 0; }));
  EXPECT_GT(clipboard_->ChangeCount(), before);
  // The text is read in full and must be the same UTF-8 bytes that were copied, newline included.
  auto content = clipboard_->Read(kMaxClipPayload);
  ASSERT_EQ(content.kind, ClipboardContent::Kind::Text);
  EXPECT_EQ(content.text, text.toStdString());

  // PRIMARY (a mouse selection) is not followed.
  const int reports = reports_;
  const uint64_t count = clipboard_->ChangeCount();
  // Empty content put on PRIMARY.
  QProcess::execute("xclip", {"-selection", "primary", "-i", "/dev/null"});
  PumpFor(500);
  EXPECT_EQ(reports_, reports);
  EXPECT_EQ(clipboard_->ChangeCount(), count);
}

TEST_F(X11ClipboardTest, OurWriteCountsAtOnceAndOtherProgramsReadIt) {
  const uint64_t before = clipboard_->ChangeCount();
  const int reports = reports_;
  ASSERT_TRUE(clipboard_->WriteText("ours: Ünïcødé ✓"));
  EXPECT_EQ(clipboard_->ChangeCount(), before + 1) << "counted before the write returns";
  EXPECT_EQ(reports_, reports) << "reported later, through the event loop";
  // The event loop run inside Xclip lets this process answer xclip's request, and it also delivers
  // the queued report, which is why one report is expected afterwards.
  EXPECT_EQ(QString::fromUtf8(Xclip({"-o"})), QString::fromUtf8("ours: Ünïcødé ✓"));
  EXPECT_EQ(reports_, reports + 1);
  EXPECT_EQ(clipboard_->ChangeCount(), before + 1) << "serving the selection is no change";
}

TEST_F(X11ClipboardTest, PngFromAnotherProgramArrivesAsTheSamePixels) {
  const QImage image = Gradient(67, 41);
  CopyPng(image);
  auto content = clipboard_->Read(kMaxClipPayload);
  ASSERT_EQ(content.kind, ClipboardContent::Kind::Image);
  ASSERT_TRUE(content.makeDib) << "decoded later, off the UI thread";
  auto decoded = DecodeDib(content.makeDib());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 67);
  EXPECT_EQ(decoded->pixels, Pixels(image));
}

TEST_F(X11ClipboardTest, OurImageIsReadByAnotherProgramAsPng) {
  const QImage image = Gradient(33, 20);
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  // The stride comes from bytesPerLine, so row padding in the QImage is skipped.
  std::vector<uint8_t> dib = EncodeDib(argb.constBits(), argb.width(), argb.height(),
                                       static_cast<size_t>(argb.bytesPerLine()));
  ASSERT_TRUE(clipboard_->WriteDib(dib));
  // Asking for image/png makes the backend produce PNG from the DIB it holds, while the event loop
  // inside Xclip lets it answer.
  const QImage png = QImage::fromData(Xclip({"-o", "-t", "image/png"}), "PNG");
  ASSERT_FALSE(png.isNull());
  EXPECT_EQ(Pixels(png), Pixels(image));
}

TEST_F(X11ClipboardTest, ImageAboveTheLimitIsNotConverted) {
  // 2100 × 2100 × 4 + 40 = 17,640,040 bytes as a DIB.
  CopyPng(Gradient(2100, 2100));
  auto content = clipboard_->Read(kMaxClipPayload);
  EXPECT_EQ(content.kind, ClipboardContent::Kind::ImageTooLarge);
  // The test expects kMaxClipPayload to be below this size.
  EXPECT_EQ(content.imageSize, 17640040u);
  EXPECT_TRUE(content.dib.empty());
  // Neither bytes nor a deferred maker is returned, so the image is never converted.
  EXPECT_FALSE(content.makeDib);
}

}  // namespace
}  // namespace morvanta
