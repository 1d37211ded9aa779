// The Qt clipboard backend: DIBs to and from QImage for every accepted form,
// and the clipboard itself on Qt's offscreen platform (change count, when
// changes are reported, what is read).
#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

#include <memory>

#include "core/bytes.h"
#include "dib_builder.h"
#include "platform/clipboard.h"
#include "platform/clipboard_dib.h"
#include "platform/linux/qt_dib_image.h"

namespace morvanta {
namespace {

// One QGuiApplication serves every test in the binary, built on the offscreen platform so no
// display is needed; without a live application object QGuiApplication::clipboard() and the event
// loop the tests pump would not work.
class QtEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // Qt picks its platform plugin when the application is constructed, so the variable has to be
    // set before the next line.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QGuiApplication keeps the argc and argv it is given for its whole life, which is why both
    // are members of this object, not locals.
    app_ = std::make_unique<QGuiApplication>(argc_, argv_);
  }
  // Runs after the last test, so the clipboard objects the fixtures create are already gone by
  // then.
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  // A writable array, because argv is char* and a string literal cannot be passed as one.
  char name_[16] = "test_clipboard";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QGuiApplication> app_;
};
// Registered during static initialisation, before main runs the tests; gtest takes ownership of
// the environment, so it is never deleted here.
[[maybe_unused]] ::testing::Environment* const g_qt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Row-major from the top row down, as 0xAARRGGBB values, which is the order and layout the test
// pictures use.
std::vector<uint32_t> Pixels(const QImage& image) {
  std::vector<uint32_t> out;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) out.push_back(image.pixel(x, y));
  return out;
}

// The one shape QImageToDib is expected to produce whatever it was given: a 40-byte header,
// bottom-up rows, 32 bits, BI_RGB and no colour table, so for 5 × 3 exactly 40 + 60 = 100 bytes.
void ExpectWindowsForm(const std::vector<uint8_t>& dib, int width, int height) {
  // The ASSERT returns before any header field is read from a buffer too short to hold it.
  ASSERT_GE(dib.size(), 40u);
  EXPECT_EQ(ReadLE32(dib.data()), 40u);
  EXPECT_EQ(static_cast<int32_t>(ReadLE32(dib.data() + 4)), width);
  EXPECT_EQ(static_cast<int32_t>(ReadLE32(dib.data() + 8)), height) << "positive: bottom-up";
  EXPECT_EQ(ReadLE16(dib.data() + 14), 32);
  EXPECT_EQ(ReadLE32(dib.data() + 16), kDibRgb);
  EXPECT_EQ(dib.size(), 40u + 4u * width * height);
}

TEST(QtDibImage, EveryAcceptedFormRoundTrips) {
  for (const auto& f : testing::AllForms()) {
    const auto picture = testing::Picture(f.form);
    const QImage image = DibToQImage(testing::EncodeForm(f.form, picture, 5, 3));
    ASSERT_FALSE(image.isNull()) << f.name;
    EXPECT_EQ(image.width(), 5);
    EXPECT_EQ(image.height(), 3);
    EXPECT_EQ(Pixels(image), picture) << f.name;

    // Whatever form went in, the DIB that comes out must be the single Windows form, and both
    // DecodeDib and DibToQImage must give back the same pixels.
    const auto dib = QImageToDib(image);
    ExpectWindowsForm(dib, 5, 3);
    auto back = DecodeDib(dib);
    ASSERT_TRUE(back) << f.name;
    EXPECT_EQ(back->pixels, picture) << f.name;
    EXPECT_EQ(Pixels(DibToQImage(dib)), picture) << f.name;
  }
}

TEST(QtDibImage, OtherImageFormatsAndAlpha) {
  QImage rgb888(3, 2, QImage::Format_RGB888);
  rgb888.fill(QColor(10, 20, 30));
  rgb888.setPixel(1, 1, qRgb(200, 100, 50));
  auto dib = QImageToDib(rgb888);
  ExpectWindowsForm(dib, 3, 2);
  // The expected pixels come from converting to RGB32, because pixel() on that format reports
  // alpha as 0xFF, the same as an opaque DIB reads back.
  EXPECT_EQ(Pixels(DibToQImage(dib)), Pixels(rgb888.convertToFormat(QImage::Format_RGB32)));

  QImage alpha(2, 2, QImage::Format_ARGB32_Premultiplied);
  alpha.fill(Qt::transparent);
  alpha.setPixel(0, 0, qRgba(255, 0, 0, 255));
  alpha.setPixel(1, 0, qPremultiply(qRgba(0, 0, 255, 128)));
  dib = QImageToDib(alpha);
  ExpectWindowsForm(dib, 2, 2);
  const QImage back = DibToQImage(dib);
  EXPECT_TRUE(back.hasAlphaChannel());
  // The comparison is against the ARGB32 conversion, so the half-transparent blue pixel is
  // expected in its straight form, not the premultiplied one that was stored.
  EXPECT_EQ(Pixels(back), Pixels(alpha.convertToFormat(QImage::Format_ARGB32)));

  // A null image encodes to no bytes, and 39 bytes, one short of a header, decode to a null image.
  EXPECT_TRUE(QImageToDib(QImage()).empty());
  EXPECT_TRUE(DibToQImage(std::vector<uint8_t>(39, 0)).isNull());
}

// The handler stores the change count it sees when the report arrives, so a test can show that the
// count was already raised before the report came.
class QtClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clipboard_ = CreateClipboard();
    ASSERT_TRUE(clipboard_);
    clipboard_->SetChangedHandler([this] {
      ++reports_;
      countAtReport_ = clipboard_->ChangeCount();
    });
  }
  // Change reports arrive only through the event loop, so each test decides when they can be
  // delivered.
  void ProcessEvents() { QCoreApplication::processEvents(); }

  std::unique_ptr<Clipboard> clipboard_;
  int reports_ = 0;
  uint64_t countAtReport_ = 0;
};

TEST_F(QtClipboardTest, OwnWriteCountsAtOnceAndIsReportedLater) {
  ProcessEvents();
  // Pending events from SetUp or earlier tests are drained first, so that only reports caused by
  // this test are counted.
  reports_ = 0;
  const uint64_t before = clipboard_->ChangeCount();
  ASSERT_TRUE(clipboard_->WriteText("written"));
  EXPECT_EQ(clipboard_->ChangeCount(), before + 1) << "counted when the write returns";
  EXPECT_EQ(reports_, 0) << "not reported from inside the write";
  ProcessEvents();
  EXPECT_EQ(reports_, 1);
  EXPECT_EQ(countAtReport_, before + 1);

  // Another writer in this process (such as the main window's Copy button)
  // counts the same way.
  QGuiApplication::clipboard()->setText("from elsewhere");
  // The count rises at once even for a write that does not go through clipboard_.
  EXPECT_EQ(clipboard_->ChangeCount(), before + 2);
  ProcessEvents();
  EXPECT_EQ(reports_, 2);
  // PRIMARY is not ours to follow.
  if (QGuiApplication::clipboard()->supportsSelection()) {
    QGuiApplication::clipboard()->setText("selected", QClipboard::Selection);
    // A write to the selection clipboard leaves the count at before + 2.
    EXPECT_EQ(clipboard_->ChangeCount(), before + 2);
  }
}

TEST_F(QtClipboardTest, ReadsTextBeforeImagesAndCutsAtNul) {
  ASSERT_TRUE(clipboard_->WriteText("Grüße 世界"));
  auto c = clipboard_->Read(1000);
  EXPECT_EQ(c.kind, ClipboardContent::Kind::Text);
  EXPECT_EQ(c.text, "Grüße 世界");

  // Text with an embedded NUL is read only up to the NUL.
  QGuiApplication::clipboard()->setText(QString::fromUtf8("before", 6) + QChar(u'\0') + "after");
  EXPECT_EQ(clipboard_->Read(100).text, "before");

  // Empty text is still read as Text, not as Empty.
  ASSERT_TRUE(clipboard_->WriteText(""));
  c = clipboard_->Read(100);
  EXPECT_EQ(c.kind, ClipboardContent::Kind::Text);
  EXPECT_EQ(c.text, "");

  auto data = std::make_unique<QMimeData>();
  QImage image(2, 2, QImage::Format_RGB32);
  image.fill(Qt::red);
  data->setImageData(image);
  data->setText("caption");
  // setMimeData takes ownership, hence release(); when text and an image are both offered, Text is
  // expected.
  QGuiApplication::clipboard()->setMimeData(data.release());
  EXPECT_EQ(clipboard_->Read(1000).kind, ClipboardContent::Kind::Text);
}

TEST_F(QtClipboardTest, ImagesAsDibsWithTheSizeLimit) {
  const auto picture = testing::Picture(testing::AllForms()[6].form);  // 24 bit
  const auto dib = testing::EncodeForm(testing::AllForms()[6].form, picture, 5, 3);
  ASSERT_TRUE(clipboard_->WriteDib(dib));
  auto c = clipboard_->Read(1000);
  ASSERT_EQ(c.kind, ClipboardContent::Kind::Image);
  // The DIB can come either at once or through makeDib for later conversion; the test accepts
  // both.
  ASSERT_TRUE(c.makeDib || !c.dib.empty());
  const auto read = c.dib.empty() ? c.makeDib() : c.dib;
  ExpectWindowsForm(read, 5, 3);
  EXPECT_EQ(DecodeDib(read)->pixels, picture);

  // 40 + 5 × 3 × 4 = 100 bytes: one byte over the limit is too large.
  c = clipboard_->Read(99);
  // Over the limit, the size is still reported but no bytes are produced.
  EXPECT_EQ(c.kind, ClipboardContent::Kind::ImageTooLarge);
  EXPECT_EQ(c.imageSize, 100u);
  EXPECT_TRUE(c.dib.empty());
  // The limit is inclusive: a 100-byte image at limit 100 is read.
  EXPECT_EQ(clipboard_->Read(100).kind, ClipboardContent::Kind::Image);

  // Bytes that do not decode leave the clipboard empty.
  const uint64_t before = clipboard_->ChangeCount();
  // Fifty zero bytes are not a DIB; the write fails, yet the clipboard ends up empty.
  EXPECT_FALSE(clipboard_->WriteDib(std::vector<uint8_t>(50, 0)));
  EXPECT_EQ(clipboard_->Read(1000).kind, ClipboardContent::Kind::Empty);
  // The count still moves, because the failed write cleared what was there before.
  EXPECT_GT(clipboard_->ChangeCount(), before);
}

}  // namespace
}  // namespace morvanta
