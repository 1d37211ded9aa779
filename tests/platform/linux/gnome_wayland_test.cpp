// The GNOME Wayland backend against a real compositor: a private headless
// mutter with PipeWire (tests/platform/linux/gnome_desktop.h). Skipped where
// mutter is not installed; scripts/install-deps installs it.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QColor>
#include <QtGui/QImage>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_backend_choice.h"
#include "platform/host_platform.h"
#include "platform/linux/qt_dib_image.h"
#include "platform/linux/gnome_desktop.h"
#include "platform/linux/mutter_desktop.h"
#include "platform/linux/qt_mutter_bus.h"

namespace morvanta {
namespace {

using testing::GnomeDesktop;

class RecordingChoice final : public MonitorChoice {
 public:
  int32_t Publish(std::vector<MonitorInfo> monitors) override {
    published = std::move(monitors);
    return pick;
  }
  std::vector<MonitorInfo> published;
  int32_t pick = 0;
};

struct Image {
  std::vector<uint8_t> pixels;
  int32_t width = 0;
  int32_t height = 0;
};

Image Copy(const ImageView& view) {
  Image image{{}, view.width, view.height};
  for (int32_t y = 0; y < view.height; ++y) {
    const uint8_t* row = view.pixels + static_cast<size_t>(view.stride) * y;
    image.pixels.insert(image.pixels.end(), row, row + view.width * 4);
  }
  return image;
}

// The bounding box of the pixels that differ between two images of one size
// within `area`.
std::optional<PixelRect> Changed(const Image& a, const Image& b, PixelRect area) {
  area = Intersect(area, {0, 0, a.width, a.height});
  std::optional<PixelRect> box;
  for (int32_t y = area.top; y < area.bottom; ++y) {
    for (int32_t x = area.left; x < area.right; ++x) {
      const size_t i = (static_cast<size_t>(y) * a.width + x) * 4;
      if (a.pixels[i] == b.pixels[i] && a.pixels[i + 1] == b.pixels[i + 1] && a.pixels[i + 2] == b.pixels[i + 2]) continue;
      if (!box) box = PixelRect{x, y, x + 1, y + 1};
      box->left = std::min(box->left, x);
      box->top = std::min(box->top, y);
      box->right = std::max(box->right, x + 1);
      box->bottom = std::max(box->bottom, y + 1);
    }
  }
  return box;
}

// Acquires until a new image comes (or 5 s pass).
std::optional<Image> NextImage(ScreenCapture& capture) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    switch (capture.Acquire(200)) {
      case CaptureResult::NewImage:
        return Copy(capture.View());
      case CaptureResult::Lost:
        ADD_FAILURE() << "capture lost: " << capture.LastError();
        return std::nullopt;
      default:
        break;
    }
  }
  return std::nullopt;
}

// Where the pointer is drawn: the box of what changed near `expected` between
// two pictures, the pointer being elsewhere in `before`.
std::optional<PixelRect> PointerNear(const Image& before, const Image& after, int32_t x, int32_t y) {
  return Changed(before, after, {x - 100, y - 100, x + 100, y + 100});
}

struct PointerSeen {
  std::optional<Image> image;    // the last picture taken
  std::optional<PixelRect> box;  // where the pointer is drawn in it
};

// Acquires until the pointer shows within `tolerance` of x, y (pictures
// taken before the move may still come first) or 5 s pass.
PointerSeen PointerAt(ScreenCapture& capture, const Image& reference, int32_t x, int32_t y, int32_t tolerance) {
  PointerSeen seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<Image> image = NextImage(capture);
    if (!image) break;
    seen.image = std::move(image);
    seen.box = PointerNear(reference, *seen.image, x, y);
    if (seen.box && std::abs(seen.box->left - x) <= tolerance && std::abs(seen.box->top - y) <= tolerance) break;
  }
  return seen;
}

class GnomeWaylandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "test_gnome_wayland";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) app_ = new QCoreApplication(argc, argv);
  }

  void StartDesktop(const std::vector<std::string>& monitors, bool logicalLayout = false) {
    if (std::string missing = GnomeDesktop::Missing(); !missing.empty()) GTEST_SKIP() << missing;
    desktop_ = std::make_unique<GnomeDesktop>(monitors, logicalLayout);
    ASSERT_TRUE(desktop_->Started()) << "the headless GNOME desktop did not start; logs in " << desktop_->Dir();
    std::string error;
    bus_ = ConnectMutterBus(error);
    ASSERT_TRUE(bus_) << error;
    // mutter takes its names on the bus a moment after its socket appears.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto names = bus_->Names();
      if (names && std::count(names->begin(), names->end(), "org.gnome.Mutter.RemoteDesktop") &&
          std::count(names->begin(), names->end(), "org.gnome.Mutter.DisplayConfig")) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "mutter offered no remote-desktop interface within 20 s";
  }

  static inline QCoreApplication* app_ = nullptr;
  std::unique_ptr<GnomeDesktop> desktop_;
  std::unique_ptr<MutterBus> bus_;
};

TEST_F(GnomeWaylandTest, ChoiceTakesTheCompositorsInterfaces) {
  StartDesktop({"1280x720"});
  if (IsSkipped() || HasFatalFailure()) return;
  DesktopSessionFacts facts{"wayland-0", "wayland", ":0", bus_->Names()};
  const DesktopBackendChoice choice = ChooseDesktopBackend(facts);
  EXPECT_EQ(choice.backend, DesktopBackend::GnomeWayland) << choice.logLine;
}

// A frame of the recorded monitor arrives, and a pointer move sent through the
// remote-desktop session shows as the pointer drawn into the next pictures at
// the pixel it was sent to.
TEST_F(GnomeWaylandTest, CapturesTheMonitorAndMovesThePointer) {
  StartDesktop({"1280x720"});
  if (IsSkipped() || HasFatalFailure()) return;
  auto desktop = std::make_shared<MutterDesktop>(std::move(bus_));
  RecordingChoice choice;
  auto capture = CreateMutterCapture(choice, desktop);
  ASSERT_TRUE(capture->Init()) << capture->LastError();
  ASSERT_EQ(choice.published.size(), 1u);
  EXPECT_EQ(choice.published[0].name, "Meta-0");
  EXPECT_EQ(choice.published[0].rect, (PixelRect{0, 0, 1280, 720}));

  std::optional<Image> first = NextImage(*capture);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 1280);
  EXPECT_EQ(first->height, 720);

  auto injector = CreateMutterInjector(desktop);
  const DesktopGeometry geometry = injector->Geometry();
  EXPECT_EQ(geometry.virtualDesktop, (DesktopRect{0, 0, 1280, 720}));

  // The pointer's image starts at (or a little above and left of) its hot
  // spot.
  injector->MovePointer(200, 150);
  const PointerSeen at200 = PointerAt(*capture, *first, 200, 150, 8);
  ASSERT_TRUE(at200.box) << "the pointer did not show near 200, 150";
  EXPECT_NEAR(at200.box->left, 200, 8) << at200.box->left << "," << at200.box->top;
  EXPECT_NEAR(at200.box->top, 150, 8);
  injector->MovePointer(900, 500);
  const PointerSeen at900 = PointerAt(*capture, *at200.image, 900, 500, 8);
  ASSERT_TRUE(at900.box) << "the pointer did not show near 900, 500";
  EXPECT_NEAR(at900.box->left, 900, 8) << at900.box->left << "," << at900.box->top;
  EXPECT_NEAR(at900.box->top, 500, 8);
  EXPECT_LT(at900.box->Width(), 64);
  EXPECT_LT(at900.box->Height(), 64);
  // The compositor's damage, which the stream loop converts, holds the
  // pointer drawn into the picture.
  const std::optional<PixelRect> changed = capture->ChangedBounds();
  ASSERT_TRUE(changed);
  EXPECT_TRUE(Contains(*changed, *at900.box)) << ::testing::PrintToString(*changed);
  // And it left its old place.
  EXPECT_TRUE(PointerNear(*at200.image, *at900.image, 200, 150));
}


std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits up to `timeout` for `line` among the lines of `path`.
bool WaitForLine(const std::filesystem::path& path, const std::string& line,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    for (std::string got; std::getline(in, got);) {
      if (got == line) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A Wayland application on the desktop (the remote-input scenarios' recorder,
// on Qt's Wayland platform) is seen in the picture, and the partner's key,
// click and wheel reach it as they would from local hardware.
TEST_F(GnomeWaylandTest, InputReachesAWaylandApplication) {
  const std::string recorder = MORVANTA_BINARY_DIR "/tests/e2e/morvanta-input-recorder";
  if (access(recorder.c_str(), X_OK) != 0) GTEST_SKIP() << "no recorder application in this build";
  StartDesktop({"1280x720"});
  if (IsSkipped() || HasFatalFailure()) return;
  auto shared = std::make_shared<MutterDesktop>(std::move(bus_));
  RecordingChoice choice;
  auto capture = CreateMutterCapture(choice, shared);
  ASSERT_TRUE(capture->Init()) << capture->LastError();
  setenv("QT_QPA_PLATFORM", "wayland", 1);
  // Without its own title bar the window's content starts where the window
  // does, so desktop and window coordinates agree.
  setenv("QT_WAYLAND_DISABLE_WINDOWDECORATION", "1", 1);
  desktop_->Spawn({recorder, "640", "360"});
  const std::filesystem::path log = desktop_->Dir() / "morvanta-input-recorder.log";
  ASSERT_TRUE(WaitForLine(log, "ready")) << ReadFile(log);

  // Its white window with the magenta marker at 640, 360 shows in the picture.
  auto pixel = [](const Image& image, int32_t x, int32_t y) {
    const uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
    return std::array<int, 3>{p[2], p[1], p[0]};
  };
  std::optional<Image> shown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::optional<Image> next = NextImage(*capture)) shown = std::move(next);
    if (shown && pixel(*shown, 643, 363) == (std::array<int, 3>{255, 0, 255})) break;
  }
  ASSERT_TRUE(shown) << "no picture; the recorder said: " << ReadFile(log);
  EXPECT_EQ(pixel(*shown, 643, 363), (std::array<int, 3>{255, 0, 255}));
  EXPECT_EQ(pixel(*shown, 1000, 600), (std::array<int, 3>{255, 255, 255}));

  auto injector = CreateMutterInjector(shared);
  // A desktop without a mouse (this headless one) gains a pointer with the
  // session's first move, and the application learns of it a moment later:
  // clicks until the first arrives (a real desktop has a mouse).
  bool pressed = false;
  for (int attempt = 0; attempt < 20 && !pressed; ++attempt) {
    injector->MovePointer(200, 150);
    injector->Button(PointerButton::Left, true);
    injector->Button(PointerButton::Left, false);
    pressed = WaitForLine(log, "press 1 200 150", std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(pressed) << ReadFile(log);
  EXPECT_TRUE(WaitForLine(log, "release 1 200 150")) << ReadFile(log);
  injector->MovePointer(900, 500);
  injector->Button(PointerButton::Right, true);
  injector->Button(PointerButton::Right, false);
  EXPECT_TRUE(WaitForLine(log, "press 3 900 500")) << ReadFile(log);

  // The same for the keyboard: Shift until the application has one.
  bool shifted = false;
  for (int attempt = 0; attempt < 20 && !shifted; ++attempt) {
    injector->Key(MakeScanKey(0x2A, false), true);
    injector->Key(MakeScanKey(0x2A, false), false);
    shifted = WaitForLine(log, "key 50 up", std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(shifted) << ReadFile(log);
  injector->Key(MakeScanKey(0x1E, false), true);  // A
  injector->Key(MakeScanKey(0x1E, false), false);
  EXPECT_TRUE(WaitForLine(log, "text 61")) << ReadFile(log);
  EXPECT_TRUE(WaitForLine(log, "key 38 up")) << ReadFile(log);

  // Away from the user (positive) is up on the desktop: Qt's positive delta.
  injector->Wheel(120, false);
  EXPECT_TRUE(WaitForLine(log, "wheel 0 120")) << ReadFile(log);
  injector->Wheel(-120, false);
  EXPECT_TRUE(WaitForLine(log, "wheel 0 -120")) << ReadFile(log);

  // A key and a button still held when the run ends are released with the
  // compositor's session, even before the host's own releases.
  injector->Key(MakeScanKey(0x30, false), true);  // B
  injector->Button(PointerButton::Left, true);
  ASSERT_TRUE(WaitForLine(log, "key 56 down")) << ReadFile(log);
  ASSERT_TRUE(WaitForLine(log, "press 1 900 500")) << ReadFile(log);
  capture.reset();
  EXPECT_TRUE(WaitForLine(log, "key 56 up")) << ReadFile(log);
  EXPECT_TRUE(WaitForLine(log, "release 1 900 500")) << ReadFile(log);
}

// Two monitors: both are listed, the chosen one is recorded (a picture of its
// size), and a new run records the other once the viewer picks it.
// What a command prints, or nothing when it fails.
std::optional<std::string> Output(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[65536];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  return out;
}

// The session's clipboard and a Wayland client's (wl-copy and wl-paste)
// exchange text and an image both ways; the image is larger than a pipe's
// buffer, so both transfers wait for the other side; a read with too small a
// limit fails instead of cutting the content.
TEST_F(GnomeWaylandTest, ClipboardCrossesBetweenTheSessionAndAWaylandClient) {
  if (access("/usr/bin/wl-copy", X_OK) != 0) GTEST_SKIP() << "wl-clipboard is not installed (scripts/install-deps installs it)";
  StartDesktop({"1280x720"});
  if (IsSkipped() || HasFatalFailure()) return;
  std::string error;
  std::unique_ptr<MutterSession> session = bus_->StartSession("Meta-0", error);
  ASSERT_TRUE(session) << error;
  ASSERT_TRUE(session->ClipboardEnabled());
  // This desktop has no keyboard until the session's first key, and a
  // Wayland client without one can use no clipboard.
  for (bool pressed : {true, false}) {
    MutterInputCall shift;
    shift.code = 42;  // left Shift
    shift.pressed = pressed;
    session->Notify(shift);
  }

  const std::filesystem::path file = desktop_->Dir() / "clip.bin";
  struct Case {
    std::string mimeType;
    std::string content;
  };
  std::string image(200000, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + i / 251);
  const std::vector<Case> cases = {
      {"text/plain;charset=utf-8", "from the Wayland side: gr\xc3\xbc\xc3\x9f" "e"},
      {"image/png", image},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mimeType);
    // A Wayland client copies; the session sees the change and reads it.
    std::ofstream(file, std::ios::binary) << c.content;
    const uint64_t before = session->Selection().changes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool copied = false;
    while (!copied && std::chrono::steady_clock::now() < deadline) {
      copied = desktop_->Run("timeout 5 wl-copy -t '" + c.mimeType + "' < " + file.string());
      if (!copied) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(copied) << "wl-copy could not copy";
    MutterSelection selection;
    while (std::chrono::steady_clock::now() < deadline) {
      selection = session->Selection();
      if (selection.changes > before && !selection.sessionIsOwner &&
          std::count(selection.mimeTypes.begin(), selection.mimeTypes.end(), c.mimeType)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(std::count(selection.mimeTypes.begin(), selection.mimeTypes.end(), c.mimeType))
        << ::testing::PrintToString(selection.mimeTypes) << " changes " << before << "->" << selection.changes << " wl-paste -l: "
        << Output("timeout 5 wl-paste -l 2>&1").value_or("(failed)");
    std::vector<uint8_t> data;
    ASSERT_TRUE(session->ReadSelection(c.mimeType, 1 << 20, data, error)) << error;
    EXPECT_EQ(std::string(data.begin(), data.end()), c.content);
    EXPECT_FALSE(session->ReadSelection(c.mimeType, c.content.size() - 1, data, error));

    // The session offers; the Wayland client pastes it.
    const std::string offered = "from the partner: " + c.content;
    ASSERT_TRUE(session->OfferSelection({{c.mimeType, std::vector<uint8_t>(offered.begin(), offered.end())}}, error))
        << error;
    const std::optional<std::string> pasted = Output("timeout 5 wl-paste -n -t '" + c.mimeType + "'");
    ASSERT_TRUE(pasted);
    EXPECT_EQ(*pasted, offered);
    EXPECT_TRUE(session->Selection().sessionIsOwner);
  }
}

// The host's clipboard on this desktop, as the clipboard sync uses it: content
// written before the session starts is offered once it does; a Wayland
// client's text and image are read (the handler told through the event loop,
// counted once); our own writes count when written and are not reported
// back; an image written as a DIB is pasted as PNG.
TEST_F(GnomeWaylandTest, HostClipboardFollowsTheSessionsClipboard) {
  if (access("/usr/bin/wl-copy", X_OK) != 0) GTEST_SKIP() << "wl-clipboard is not installed (scripts/install-deps installs it)";
  StartDesktop({"1280x720"});
  if (IsSkipped() || HasFatalFailure()) return;
  auto shared = std::make_shared<MutterDesktop>(std::move(bus_));
  std::unique_ptr<Clipboard> clipboard = CreateMutterClipboard(shared);
  ASSERT_TRUE(clipboard);
  int reported = 0;
  clipboard->SetChangedHandler([&] { ++reported; });
  EXPECT_EQ(clipboard->Read(1 << 20).kind, ClipboardContent::Kind::Unavailable);
  ASSERT_TRUE(clipboard->WriteText("written before the session"));
  EXPECT_EQ(clipboard->ChangeCount(), 1u);

  RecordingChoice choice;
  auto capture = CreateMutterCapture(choice, shared);
  ASSERT_TRUE(capture->Init()) << capture->LastError();
  for (bool pressed : {true, false}) {
    MutterInputCall shift;
    shift.code = 42;  // left Shift: the desktop gains a keyboard, which wl-paste needs
    shift.pressed = pressed;
    shared->Get().session->Notify(shift);
  }
  std::optional<std::string> pasted;
  for (int i = 0; i < 50 && !pasted; ++i) {
    pasted = Output("timeout 5 wl-paste -n 2>/dev/null");
    if (!pasted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(pasted.value_or("(nothing)"), "written before the session");

  auto waitReported = [&](int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reported < count && std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return reported >= count;
  };

  // A Wayland client's text.
  ASSERT_TRUE(desktop_->Run("timeout 5 wl-copy 'copied on Wayland'"));
  ASSERT_TRUE(waitReported(1));
  EXPECT_EQ(clipboard->ChangeCount(), 2u);
  ClipboardContent text = clipboard->Read(1 << 20);
  EXPECT_EQ(text.kind, ClipboardContent::Kind::Text);
  EXPECT_EQ(text.text, "copied on Wayland");

  // A Wayland client's image: read as a DIB; refused above the limit.
  QImage source(40, 30, QImage::Format_RGB32);
  source.fill(QColor(10, 200, 30));
  const std::filesystem::path png = desktop_->Dir() / "picture.png";
  ASSERT_TRUE(source.save(QString::fromStdString(png.string()), "PNG"));
  ASSERT_TRUE(desktop_->Run("timeout 5 wl-copy -t image/png < " + png.string()));
  ASSERT_TRUE(waitReported(2));
  ClipboardContent image = clipboard->Read(1 << 20);
  ASSERT_EQ(image.kind, ClipboardContent::Kind::Image);
  ASSERT_TRUE(image.makeDib);
  const std::vector<uint8_t> dib = image.makeDib();
  const QImage decoded = DibToQImage(dib);
  ASSERT_EQ(decoded.size(), QSize(40, 30));
  EXPECT_EQ(QColor(decoded.pixel(5, 5)), QColor(10, 200, 30));
  EXPECT_EQ(clipboard->Read(100).kind, ClipboardContent::Kind::ImageTooLarge);

  // Our own image, pasted as PNG; our writes are counted, not reported.
  const uint64_t count = clipboard->ChangeCount();
  QImage ours(16, 8, QImage::Format_RGB32);
  ours.fill(QColor(200, 0, 100));
  ASSERT_TRUE(clipboard->WriteDib(QImageToDib(ours)));
  EXPECT_EQ(clipboard->ChangeCount(), count + 1);
  const std::optional<std::string> pastedPng = Output("timeout 5 wl-paste -t image/png");
  ASSERT_TRUE(pastedPng);
  const QImage back = QImage::fromData(QByteArray(pastedPng->data(), static_cast<qsizetype>(pastedPng->size())), "PNG");
  ASSERT_EQ(back.size(), QSize(16, 8));
  EXPECT_EQ(QColor(back.pixel(3, 3)), QColor(200, 0, 100));
  QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
  EXPECT_EQ(reported, 2);
  EXPECT_EQ(clipboard->ChangeCount(), count + 1);
}

TEST_F(GnomeWaylandTest, RecordsTheChosenOfTwoMonitors) {
  StartDesktop({"1280x720", "1024x768"});
  if (IsSkipped() || HasFatalFailure()) return;
  auto shared = std::make_shared<MutterDesktop>(std::move(bus_));
  RecordingChoice choice;
  for (int32_t pick : {1, 0}) {
    SCOPED_TRACE(pick);
    choice.pick = pick;
    auto capture = CreateMutterCapture(choice, shared);
    ASSERT_TRUE(capture->Init()) << capture->LastError();
    ASSERT_EQ(choice.published.size(), 2u);
    EXPECT_EQ(capture->MonitorIndex(), pick);
    const PixelRect rect = choice.published[pick].rect;
    std::optional<Image> image = NextImage(*capture);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, rect.Width());
    EXPECT_EQ(image->height, rect.Height());
    // Moves land on the recorded monitor: the pointer shows in its picture.
    auto injector = CreateMutterInjector(shared);
    injector->MovePointer(rect.left + 100, rect.top + 100);
    const PointerSeen before = PointerAt(*capture, *image, 100, 100, 8);
    ASSERT_TRUE(before.box);
    injector->MovePointer(rect.left + 500, rect.top + 400);
    const PointerSeen after = PointerAt(*capture, *before.image, 500, 400, 8);
    ASSERT_TRUE(after.box);
    EXPECT_NEAR(after.box->left, 500, 8);
    EXPECT_NEAR(after.box->top, 400, 8);
  }
  EXPECT_EQ(choice.published[0].rect.Width() * choice.published[0].rect.Height() +
                choice.published[1].rect.Width() * choice.published[1].rect.Height(),
            1280 * 720 + 1024 * 768);
}


// The run ends (Lost, with the reason as the problem text) when the desktop's
// monitors change, as on X11, and when the compositor goes away.
TEST_F(GnomeWaylandTest, MonitorChangeAndCompositorExitEndTheRun) {
  StartDesktop({"2560x1440"});
  if (IsSkipped() || HasFatalFailure()) return;
  auto shared = std::make_shared<MutterDesktop>(std::move(bus_));
  RecordingChoice choice;
  auto capture = CreateMutterCapture(choice, shared);
  ASSERT_TRUE(capture->Init()) << capture->LastError();
  ASSERT_TRUE(NextImage(*capture));
  MutterDisplayState state;
  std::string error;
  ASSERT_TRUE(shared->Bus().DisplayState(state, error)) << error;
  ASSERT_TRUE(desktop_->Run("gdbus call --session --dest org.gnome.Mutter.DisplayConfig --object-path "
                            "/org/gnome/Mutter/DisplayConfig --method org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig " +
                            std::to_string(state.serial) +
                            " 1 \"[(0, 0, 2.0, 0, true, [('Meta-0', '2560x1440@60.000', @a{sv} {})])]\" \"{}\""));
  auto lostWithin5s = [](ScreenCapture& c) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (c.Acquire(100) == CaptureResult::Lost) return true;
    }
    return false;
  };
  ASSERT_TRUE(lostWithin5s(*capture));
  EXPECT_EQ(capture->LastError(), "the desktop's monitors changed");

  // A new run starts on the new layout; then the compositor goes.
  ASSERT_TRUE(capture->Init()) << capture->LastError();
  desktop_.reset();
  ASSERT_TRUE(lostWithin5s(*capture));
  EXPECT_FALSE(capture->LastError().empty());
  capture.reset();  // stopping a session whose compositor is gone stays within the call deadline
}

// A monitor of 2560x1440 at scale 2 in both of mutter's layouts: the monitor
// list gives its desktop rectangle (1280x720 logical pixels, or 2560x1440
// physical ones), the picture has its physical pixels, and a move to a desktop
// pixel is drawn where that pixel shows in the picture.
TEST_F(GnomeWaylandTest, ScaledMonitorInBothLayouts) {
  struct Case {
    bool logical;
    PixelRect rect;
  };
  for (const Case& c : {Case{false, {0, 0, 2560, 1440}}, Case{true, {0, 0, 1280, 720}}}) {
    SCOPED_TRACE(c.logical ? "logical layout" : "physical layout");
    bus_.reset();
    desktop_.reset();
    StartDesktop({"2560x1440"}, c.logical);
    if (IsSkipped() || HasFatalFailure()) return;
    MutterDisplayState state;
    std::string error;
    ASSERT_TRUE(bus_->DisplayState(state, error)) << error;
    // Without scaled framebuffers mutter's layout cannot be changed, so only
    // the logical case names it.
    const std::string apply =
        "gdbus call --session --dest org.gnome.Mutter.DisplayConfig --object-path /org/gnome/Mutter/DisplayConfig "
        "--method org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig " +
        std::to_string(state.serial) + " 1 \"[(0, 0, 2.0, 0, true, [('Meta-0', '2560x1440@60.000', @a{sv} {})])]\" " +
        (c.logical ? "\"{'layout-mode': <uint32 1>}\"" : "\"{}\"");
    ASSERT_TRUE(desktop_->Run(apply)) << apply;
    ASSERT_TRUE(bus_->DisplayState(state, error)) << error;
    ASSERT_EQ(state.logicalMonitors.size(), 1u);
    EXPECT_EQ(state.logicalMonitors[0].scale, 2.0);

    auto shared = std::make_shared<MutterDesktop>(std::move(bus_));
    RecordingChoice choice;
    auto capture = CreateMutterCapture(choice, shared);
    ASSERT_TRUE(capture->Init()) << capture->LastError();
    ASSERT_EQ(choice.published.size(), 1u);
    EXPECT_EQ(choice.published[0].rect, c.rect);
    std::optional<Image> initial = NextImage(*capture);
    ASSERT_TRUE(initial);
    EXPECT_EQ(initial->width, 2560);
    EXPECT_EQ(initial->height, 1440);
    auto injector = CreateMutterInjector(shared);
    injector->MovePointer(c.rect.Width() / 4, c.rect.Height() / 4);
    const PointerSeen first = PointerAt(*capture, *initial, 640, 360, 16);
    ASSERT_TRUE(first.box);
    injector->MovePointer(c.rect.Width() * 3 / 4, c.rect.Height() * 3 / 4);
    const PointerSeen second = PointerAt(*capture, *first.image, 1920, 1080, 16);
    ASSERT_TRUE(second.box) << "the pointer is not near the picture's pixel 1920, 1080; what changed: "
                            << ::testing::PrintToString(
                                   Changed(*first.image, *second.image, {0, 0, 2560, 1440}).value_or(PixelRect{}));
    EXPECT_NEAR(second.box->left, 1920, 16) << second.box->left << "," << second.box->top;
    EXPECT_NEAR(second.box->top, 1080, 16);
    capture.reset();
    shared.reset();
  }
}

}  // namespace
}  // namespace morvanta
