// Screen capture against real X servers: change detection with XDamage, own
// windows, the slow XGetImage mode, monitors from XRandR, and captured frames
// through the encoder and back.
#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/convert.h"
#include "host/encoder.h"
#include "host/monitor_registry.h"
#include "platform/linux/true_color.h"
#include "platform/linux/x11_capture.h"
#include "x_server.h"

// Last: Xlib defines macros (None, Bool, Status) that collide with C++ names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace morvanta {
namespace {

using testing::XServer;

// A client that draws on the test display.
class Painter {
 public:
  // Opens a second Xlib connection of its own, so every drawing reaches the capture as another
  // client's change; the GC is made only when the display opened, and ok() reports that.
  explicit Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_) gc_ = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
  }
  // Returns early when the display never opened, because gc_ was then never created; otherwise it
  // destroys every window TopLevel made before freeing the GC and closing the connection.
  ~Painter() {
    if (!dpy_) return;
    for (Window w : windows_) XDestroyWindow(dpy_, w);
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // The screen's pixel value for a 0xRRGGBB colour (any TrueColor depth).
  unsigned long Pixel(unsigned long rgb) const {
    // Builds a pixel by scaling each 8-bit channel into its mask on the default visual, so the
    // same colour can be painted on screens of any TrueColor depth.
    const Visual* v = DefaultVisual(dpy_, DefaultScreen(dpy_));
    // Finds the mask's lowest set bit as the shift and its width as max, then rounds to nearest;
    // e.g. red 0xFF into 0xF800 gives shift 11, max 31, (255*31+127)/255 = 31, so 0xF800, and
    // green 0x80 into 0x7E0 gives (128*63+127)/255 = 32, so 0x400.
    auto channel = [](unsigned long value8, unsigned long mask) {
      int shift = 0;
      while (!((mask >> shift) & 1)) ++shift;
      const unsigned long max = mask >> shift;
      return ((value8 * max + 127) / 255) << shift;
    };
    return channel((rgb >> 16) & 0xFF, v->red_mask) | channel((rgb >> 8) & 0xFF, v->green_mask) |
           channel(rgb & 0xFF, v->blue_mask);
  }

  // The value is used as the raw pixel, so on screens that are not 24-bit the caller passes
  // Pixel(rgb); a target of 0 draws on the root window. The XSync makes the server finish drawing
  // before the test asks the capture.
  void Fill(Window target, int x, int y, int w, int h, unsigned long rgb) {
    XSetForeground(dpy_, gc_, rgb);
    XFillRectangle(dpy_, target ? target : DefaultRootWindow(dpy_), gc_, x, y, static_cast<unsigned>(w),
                   static_cast<unsigned>(h));
    XSync(dpy_, False);
  }
  // Override-redirect keeps any window manager from moving or framing the window. Both class-hint
  // strings are set to className, and the own-window test shows that only mapped windows with the
  // viewer's class count as own.
  Window TopLevel(const char* className, int x, int y, int w, int h, bool map = true) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = 0x202020;
    Window win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(w),
                               static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel, &attrs);
    XClassHint hint{const_cast<char*>(className), const_cast<char*>(className)};
    XSetClassHint(dpy_, win, &hint);
    if (map) XMapWindow(dpy_, win);
    XSync(dpy_, False);
    // Recorded so the destructor can destroy it, mapped or not.
    windows_.push_back(win);
    return win;
  }

 private:
  Display* dpy_ = nullptr;
  GC gc_{};
  std::vector<Window> windows_;
};

// Acquires until something other than "nothing new" comes (at most 2 s).
CaptureResult AcquireNext(ScreenCapture& capture) {
  // Bounds the wait, so a change that never arrives fails the assertion instead of hanging the
  // test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  CaptureResult r = CaptureResult::Timeout;
  // Polls in 20 ms waits and returns the last result, which is still Timeout if nothing came
  // within the two seconds.
  while ((r = capture.Acquire(20)) == CaptureResult::Timeout && std::chrono::steady_clock::now() < deadline) {
  }
  return r;
}

// Lets the screen settle: everything pending is taken.
void Settle(ScreenCapture& capture) {
  // The pause lets damage from earlier drawing reach the capture; the loop then drains it until a
  // 50 ms wait brings nothing, so the next change the test makes is the only one pending.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  while (capture.Acquire(50) != CaptureResult::Timeout) {
  }
}

// Unions the rectangles as left, top, right, bottom; an empty list gives a default PixelRect. E.g.
// {100,50,120,60} and {110,55,140,80} give {100,50,140,80}.
PixelRect Bounds(const std::vector<PixelRect>& rects) {
  PixelRect b = rects.empty() ? PixelRect{} : rects[0];
  for (const auto& r : rects)
    b = {std::min(b.left, r.left), std::min(b.top, r.top), std::max(b.right, r.right), std::max(b.bottom, r.bottom)};
  return b;
}

// The current image as top-down BGRA rows, width * 4 bytes each.
bool ReadPixels(const ScreenCapture& capture, std::vector<uint8_t>& bgra) {
  // Returns false when the capture holds no image, as after a failed Init.
  const ImageView view = capture.View();
  if (!view.pixels) return false;
  // Copies row by row because the view's stride may be larger than width * 4; the copy drops any
  // padding.
  const size_t rowBytes = static_cast<size_t>(view.width) * 4;
  bgra.resize(rowBytes * static_cast<size_t>(view.height));
  for (int32_t y = 0; y < view.height; ++y)
    std::memcpy(bgra.data() + y * rowBytes, view.pixels + static_cast<ptrdiff_t>(y) * view.stride, rowBytes);
  return true;
}

// Member order matters: choice holds references to monitors and requested, so both are declared
// before it, and capture is declared last so it is destroyed first, while the objects it was given
// still exist.
struct Capture {
  MonitorRegistry monitors;
  std::atomic<int32_t> requested{0};
  RequestedMonitor choice{monitors, requested};
  std::unique_ptr<ScreenCapture> capture;
  // request is the monitor index asked for; Init writes the index it really chose back into
  // requested, as the two-monitor test checks.
  explicit Capture(const std::string& display, int32_t request = 0) : requested(request) {
    capture = CreateX11Capture(choice, {display});
  }
};

class XvfbCapture : public ::testing::Test {
 protected:
  // Each test gets its own 640x480 Xvfb; an empty display name means the server did not start.
  void SetUp() override {
    ASSERT_FALSE(server_.Display().empty()) << "Xvfb did not start";
  }
  XServer server_{XServer::Kind::Xvfb, 640, 480};
};

// A stride of 640 * 4 shows rows without padding. After Settle nothing is pending, so Acquire(0)
// times out until Init is called again; Xvfb yields a single primary monitor covering the whole
// screen.
TEST_F(XvfbCapture, FirstAcquireAfterInitDeliversAnImage) {
  Capture c(server_.Display());
  ASSERT_TRUE(c.capture->Init()) << c.capture->LastError();
  EXPECT_EQ(c.capture->Width(), 640);
  EXPECT_EQ(c.capture->Height(), 480);
  EXPECT_EQ(c.capture->Acquire(0), CaptureResult::NewImage);
  const ImageView view = c.capture->View();
  ASSERT_NE(view.pixels, nullptr);
  EXPECT_EQ(view.stride, 640 * 4);
  Settle(*c.capture);
  EXPECT_EQ(c.capture->Acquire(0), CaptureResult::Timeout);
  // Every Init forces the next image, changed or not.
  ASSERT_TRUE(c.capture->Init());
  EXPECT_EQ(c.capture->Acquire(0), CaptureResult::NewImage);
  const MonitorRegistry::Snapshot published = c.monitors.Get();
  ASSERT_EQ(published.list.size(), 1u);
  EXPECT_TRUE(published.list[0].primary);
  EXPECT_EQ(published.list[0].rect, (PixelRect{0, 0, 640, 480}));
}

TEST_F(XvfbCapture, DrawnRectangleIsReportedWithItsAreaAndPixels) {
  Capture c(server_.Display());
  Painter painter(server_.Display());
  ASSERT_TRUE(painter.ok());
  ASSERT_TRUE(c.capture->Init());
  ASSERT_EQ(c.capture->Acquire(0), CaptureResult::NewImage);
  Settle(*c.capture);

  // A 40x30 fill at 100,50 ends at 140,80 exclusive, which is the rectangle both checks below
  // expect.
  painter.Fill(0, 100, 50, 40, 30, 0xFF8000);
  ASSERT_EQ(AcquireNext(*c.capture), CaptureResult::NewImage);
  EXPECT_EQ(Bounds(X11CaptureDirtyRects(*c.capture)), (PixelRect{100, 50, 140, 80}));
  EXPECT_EQ(c.capture->ChangedBounds(), (PixelRect{100, 50, 140, 80}));  // what the stream converts
  EXPECT_FALSE(c.capture->OwnWindowsOnly());
  std::vector<uint8_t> bgra;
  ASSERT_TRUE(ReadPixels(*c.capture, bgra));
  ASSERT_EQ(bgra.size(), 640u * 480 * 4);
  // Pixel (110,60) lies inside the filled area; on the 24-bit Xvfb 0xFF8000 reads back as bytes 00
  // 80 FF.
  const uint8_t* inside = &bgra[(60 * 640 + 110) * 4];
  EXPECT_EQ(inside[0], 0x00);  // blue
  EXPECT_EQ(inside[1], 0x80);  // green
  EXPECT_EQ(inside[2], 0xFF);  // red
  // A big change is taken whole; small ones are patched into the same image.
  painter.Fill(0, 0, 0, 640, 480, 0x102030);
  ASSERT_EQ(AcquireNext(*c.capture), CaptureResult::NewImage);
  painter.Fill(0, 600, 440, 8, 8, 0xFFFFFF);
  ASSERT_EQ(AcquireNext(*c.capture), CaptureResult::NewImage);
  ASSERT_TRUE(ReadPixels(*c.capture, bgra));
  EXPECT_EQ(bgra[(60 * 640 + 110) * 4 + 2], 0x10);
  EXPECT_EQ(bgra[(444 * 640 + 604) * 4 + 2], 0xFF);
  EXPECT_EQ(bgra[(439 * 640 + 604) * 4 + 2], 0x10);
}

TEST_F(XvfbCapture, ChangesInsideOwnViewerWindowsAreOwnWindowsOnly) {
  Capture c(server_.Display());
  Painter painter(server_.Display());
  ASSERT_TRUE(painter.ok());
  // Only the mapped viewer is listed below as an own window: the XTerm has another class, and the
  // files window is never mapped.
  const Window viewer = painter.TopLevel("KVXViewer", 200, 100, 300, 200);
  const Window other = painter.TopLevel("XTerm", 20, 300, 100, 100);
  painter.TopLevel("KVXFiles", 20, 20, 50, 50, /*map=*/false);
  ASSERT_TRUE(c.capture->Init());
  Settle(*c.capture);
  EXPECT_EQ(c.capture->OwnWindowRects(), (std::vector<PixelRect>{{200, 100, 500, 300}}));

  struct Case {
    const char* what;
    Window target;
    int x, y, w, h;
    bool ownOnly;
  } cases[] = {
      {"inside the viewer", viewer, 10, 10, 50, 50, true},
      {"the whole viewer", viewer, 0, 0, 300, 200, true},
      {"another program's window", other, 10, 10, 20, 20, false},
      {"the unmapped files window's place", 0, 25, 25, 10, 10, false},
      {"across the viewer's edge", 0, 450, 150, 100, 20, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A target window makes the coordinates window-relative. XOR with x varies the colour from
    // case to case, e.g. 0x00FF0A for x = 10 and 0x00FF00 for x = 0, so two cases that hit the
    // same pixels still change them.
    painter.Fill(k.target, k.x, k.y, k.w, k.h, 0x00FF00 ^ static_cast<unsigned long>(k.x));
    ASSERT_EQ(AcquireNext(*c.capture), CaptureResult::NewImage);
    EXPECT_EQ(c.capture->OwnWindowsOnly(), k.ownOnly);
    // Drains leftovers so each case starts with nothing pending.
    Settle(*c.capture);
  }
}

// In slow mode the calls alternate: after the forced image every other call times out without
// grabbing, and the calls between grab the screen and compare it byte by byte, giving Unchanged
// and a higher UnchangedCount when equal.
TEST_F(XvfbCapture, SlowModeGrabsEverySecondCallAndComparesBytes) {
  Capture c(server_.Display());
  Painter painter(server_.Display());
  c.capture->SetSlowMode(true);
  ASSERT_TRUE(c.capture->Init()) << c.capture->LastError();
  EXPECT_EQ(c.capture->Acquire(0), CaptureResult::NewImage);  // forced
  EXPECT_EQ(c.capture->Acquire(0), CaptureResult::Timeout);  // paced
  const uint64_t unchanged = c.capture->UnchangedCount();
  EXPECT_EQ(c.capture->Acquire(0), CaptureResult::Unchanged);  // grabbed, same bytes
  EXPECT_EQ(c.capture->UnchangedCount(), unchanged + 1);
  EXPECT_EQ(c.capture->Acquire(0), CaptureResult::Timeout);
  // The fill lands before a grabbing call, so that call reports NewImage; pixel (6,6) is inside
  // the 3x3 square at 5,5, and its blue byte is 0xEF.
  painter.Fill(0, 5, 5, 3, 3, 0xABCDEF);
  EXPECT_EQ(c.capture->Acquire(0), CaptureResult::NewImage);
  std::vector<uint8_t> bgra;
  ASSERT_TRUE(ReadPixels(*c.capture, bgra));
  EXPECT_EQ(bgra[(6 * 640 + 6) * 4], 0xEF);
  EXPECT_EQ(c.capture->Acquire(0), CaptureResult::Timeout);
}

TEST(ScreenPixelFormats, RowsOfEveryTrueColorLayoutBecomeBgra) {
  struct Case {
    const char* what;
    TrueColorFormat format;
    std::vector<uint8_t> pixel;  // one pixel as it lies in memory
    std::array<uint8_t, 3> bgr;
  };
  const uint32_t r8 = 0xFF0000, g8 = 0xFF00, b8 = 0xFF;
  const Case cases[] = {
      {"32-bit BGRX", {32, false, r8, g8, b8}, {0x30, 0x20, 0x10, 0x00}, {0x30, 0x20, 0x10}},
      {"32-bit, most significant byte first", {32, true, r8, g8, b8}, {0x00, 0x10, 0x20, 0x30}, {0x30, 0x20, 0x10}},
      {"24-bit packed", {24, false, r8, g8, b8}, {0x30, 0x20, 0x10}, {0x30, 0x20, 0x10}},
      {"24-bit packed, most significant byte first", {24, true, r8, g8, b8}, {0x10, 0x20, 0x30}, {0x30, 0x20, 0x10}},
      // Red 31 of 31, green 32 of 63, blue 1 of 31.
      {"16-bit 565", {16, false, 0xF800, 0x7E0, 0x1F}, {0x01, 0xFC}, {0x08, 0x82, 0xFF}},
      {"16-bit 565, most significant byte first", {16, true, 0xF800, 0x7E0, 0x1F}, {0xFC, 0x01}, {0x08, 0x82, 0xFF}},
      // Red 16 of 31, blue 31 of 31.
      {"15-bit 555", {16, false, 0x7C00, 0x3E0, 0x1F}, {0x1F, 0x40}, {0xFF, 0x00, 0x84}},
      // Red 1023, green 512, blue 1 of 1023: the top 8 bits.
      {"30-bit deep colour", {32, false, 0x3FF00000, 0xFFC00, 0x3FF}, {0x01, 0x00, 0xF8, 0x3F}, {0x00, 0x80, 0xFF}},
      {"8-bit 332", {8, false, 0xE0, 0x1C, 0x03}, {0xE3}, {0xFF, 0x00, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The refused list below shows which formats CanConvert rejects.
    ASSERT_TRUE(CanConvert(c.format));
    // The pixel, then a black one: the second shows the step to the next pixel.
    std::vector<uint8_t> row = c.pixel;
    // Zero bytes make the second pixel black; converting two pixels checks that the reader steps
    // by exactly one pixel size.
    row.resize(c.pixel.size() * 2, 0);
    // Prefilled with 1, so the zeros expected for the black pixel must really be written; alpha
    // bytes 3 and 7 are not checked.
    uint8_t out[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    ConvertRowToBgra(c.format, row.data(), 2, out);
    EXPECT_EQ((std::array<uint8_t, 3>{out[0], out[1], out[2]}), c.bgr);
    EXPECT_EQ((std::array<uint8_t, 3>{out[4], out[5], out[6]}), (std::array<uint8_t, 3>{0, 0, 0}));
  }
  const TrueColorFormat refused[] = {
      {12, false, 0xF00, 0xF0, 0xF},        // no such pixel size
      {16, false, 0xF800, 0, 0x1F},         // a channel missing
      {16, false, 0xFF0000, 0xFF00, 0xFF},  // masks beyond the pixel
      {32, false, 0xF0F000, 0xFF00, 0xFF},  // a mask in two pieces
  };
  for (const auto& f : refused) EXPECT_FALSE(CanConvert(f)) << f.bitsPerPixel << " " << f.redMask;
}

// Screens the fast mode cannot read: 16-bit and 30-bit colour, and a server
// without XRandR. The slow mode captures them as drawn, as one monitor.
TEST(X11Capture, SlowModeCapturesEveryTrueColorScreen) {
  const struct {
    const char* what;
    int depth;
    std::vector<std::string> extra;
    int slack;  // a channel's rounding: 5-bit channels lose the most
    bool fastWorks;
  } cases[] = {
      {"16-bit colour", 16, {}, 9, false},
      {"30-bit colour", 30, {}, 1, false},
      {"no XRandR", 24, {"-extension", "RANDR"}, 0, true},
  };
  const struct {
    int x, y;
    unsigned long rgb;
  } paints[] = {{0, 0, 0xFF8000}, {200, 100, 0x123456}, {400, 300, 0xFFFFFF}, {600, 500, 0x80C0E0}, {1200, 700, 0x0000FF}};
  // Each case starts its own 1280x800 server with that depth and extra arguments.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    XServer server(XServer::Kind::Xvfb, 1280, 800, k.depth, k.extra);
    ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start";
    Painter painter(server.Display());
    ASSERT_TRUE(painter.ok());
    // Paints go through Pixel because a raw 0xRRGGBB would be the wrong pixel on 16-bit and 30-bit
    // screens.
    for (const auto& p : paints) painter.Fill(0, p.x, p.y, 80, 60, painter.Pixel(p.rgb));

    // The fast mode is only expected to fail on the 16-bit and 30-bit screens; without XRandR it
    // still initialises, and the slow mode is checked either way.
    Capture fast(server.Display());
    EXPECT_EQ(fast.capture->Init(), k.fastWorks) << fast.capture->LastError();

    Capture c(server.Display());
    c.capture->SetSlowMode(true);
    ASSERT_TRUE(c.capture->Init()) << c.capture->LastError();
    // Even without XRandR the slow mode publishes the whole screen as one primary monitor.
    const MonitorRegistry::Snapshot published = c.monitors.Get();
    ASSERT_EQ(published.list.size(), 1u);
    EXPECT_EQ(published.list[0].rect, (PixelRect{0, 0, 1280, 800}));
    EXPECT_TRUE(published.list[0].primary);
    ASSERT_EQ(c.capture->Acquire(0), CaptureResult::NewImage) << c.capture->LastError();
    std::vector<uint8_t> bgra;
    ASSERT_TRUE(ReadPixels(*c.capture, bgra));
    ASSERT_EQ(bgra.size(), 1280u * 800 * 4);
    for (const auto& p : paints) {
      // Samples the centre of each 80x60 paint, e.g. (1240,730) for the one at 1200,700, which
      // reaches the right edge exactly.
      const uint8_t* got = &bgra[(static_cast<size_t>(p.y + 30) * 1280 + p.x + 40) * 4];
      // Ordered blue, green, red to match the BGRA bytes in got.
      const int want[3] = {static_cast<int>(p.rgb & 0xFF), static_cast<int>((p.rgb >> 8) & 0xFF),
                           static_cast<int>(p.rgb >> 16)};
      for (int i = 0; i < 3; ++i)
        EXPECT_LE(std::abs(got[i] - want[i]), k.slack) << std::hex << p.rgb << " channel " << i;
    }
    // A new drawing is seen.
    EXPECT_EQ(c.capture->Acquire(0), CaptureResult::Timeout);  // paced
    painter.Fill(0, 10, 780, 20, 20, painter.Pixel(0xFF0000));
    ASSERT_EQ(c.capture->Acquire(0), CaptureResult::NewImage);
    ASSERT_TRUE(ReadPixels(*c.capture, bgra));
    // Pixel (15,790) lies inside the 20x20 square at 10,780; byte 2 is red.
    EXPECT_GE(bgra[(790 * 1280 + 15) * 4 + 2], 255 - k.slack);
  }
}

// A display that cannot be opened: Init fails with a message naming it, Acquire then reports Lost,
// and View has no pixels.
TEST(X11Capture, SetUpFailuresSayWhatIsMissing) {
  MonitorRegistry monitors;
  std::atomic<int32_t> requested{0};
  RequestedMonitor choice{monitors, requested};
  auto capture = CreateX11Capture(choice, {":987"});
  EXPECT_FALSE(capture->Init());
  EXPECT_EQ(capture->LastError(), "cannot open X display :987");
  EXPECT_EQ(capture->Acquire(0), CaptureResult::Lost);
  std::vector<uint8_t> bgra;
  EXPECT_FALSE(ReadPixels(*capture, bgra));
}

TEST(X11Capture, TwoMonitorsFromXRandRWithClampedChoice) {
  XServer server(XServer::Kind::XorgDummy, 3840, 1080);
  ASSERT_FALSE(server.Display().empty()) << "Xorg with the dummy driver did not start";
  // The dummy server gets a 3840-wide framebuffer split into monitors L and R of 1920 each; R is
  // attached to no output.
  ASSERT_TRUE(server.Run("xrandr --fb 3840x1080"));
  ASSERT_TRUE(server.Run("xrandr --setmonitor L 1920/508x1080/286+0+0 DUMMY0"));
  ASSERT_TRUE(server.Run("xrandr --setmonitor R 1920/508x1080/286+1920+0 none"));

  const struct {
    int32_t request;
    int32_t chosen;
    PixelRect rect;
  } cases[] = {{5, 1, {1920, 0, 3840, 1080}}, {-3, 0, {0, 0, 1920, 1080}}, {1, 1, {1920, 0, 3840, 1080}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request);
    Capture c(server.Display(), k.request);
    ASSERT_TRUE(c.capture->Init()) << c.capture->LastError();
    EXPECT_EQ(c.capture->MonitorIndex(), k.chosen);
    EXPECT_EQ(c.requested.load(), k.chosen);
    // Width is the chosen monitor's, not the framebuffer's 3840.
    EXPECT_EQ(c.capture->Width(), 1920);
    const auto published = c.monitors.Get();
    ASSERT_EQ(published.list.size(), 2u);
    EXPECT_EQ(published.list[0].name, "L");
    EXPECT_EQ(published.list[1].name, "R");
    EXPECT_TRUE(published.list[0].primary);  // none flagged: the one at 0,0
    EXPECT_FALSE(published.list[1].primary);
    EXPECT_EQ(published.current, k.chosen);
    EXPECT_EQ(published.rect, k.rect);
  }

  // Changes are told apart by monitor.
  Capture right(server.Display(), 1);
  Painter painter(server.Display());
  ASSERT_TRUE(right.capture->Init());
  ASSERT_EQ(right.capture->Acquire(0), CaptureResult::NewImage);
  Settle(*right.capture);
  // Drawn at absolute x 2020; the capture reports it relative to the right monitor, as
  // {100,200,150,240}.
  painter.Fill(0, 1920 + 100, 200, 50, 40, 0xFF0000);
  ASSERT_EQ(AcquireNext(*right.capture), CaptureResult::NewImage);
  EXPECT_EQ(Bounds(X11CaptureDirtyRects(*right.capture)), (PixelRect{100, 200, 150, 240}));
  EXPECT_EQ(right.capture->ChangedBounds(), (PixelRect{100, 200, 150, 240}));
  std::vector<uint8_t> bgra;
  ASSERT_TRUE(ReadPixels(*right.capture, bgra));
  EXPECT_EQ(bgra[(210 * 1920 + 110) * 4 + 2], 0xFF);
  painter.Fill(0, 100, 200, 50, 40, 0x00FF00);  // on the left monitor only
  // The left-only drawing wakes the capture, but the right monitor's image is reported Unchanged
  // rather than new.
  EXPECT_EQ(AcquireNext(*right.capture), CaptureResult::Unchanged);
}

TEST_F(XvfbCapture, CapturedFramesSurviveTheEncoderRoundTrip) {
  Capture c(server_.Display());
  Painter painter(server_.Display());
  ASSERT_TRUE(c.capture->Init());
  // The converter and encoder work at the size OutputSizeFor derives from the screen, and the
  // decoder's output is compared against the converter's output, not against the screen.
  const FrameSize out = OutputSizeFor({c.capture->Width(), c.capture->Height()});
  CpuConverter converter;
  converter.SetOutputSize(out);
  auto encoder = CreateOpenH264Encoder(out.width, out.height, 8000000);
  ASSERT_TRUE(encoder);
  ISVCDecoder* decoder = nullptr;
  ASSERT_EQ(WelsCreateDecoder(&decoder), 0);
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  ASSERT_EQ(decoder->Initialize(&param), 0);

  for (int i = 0; i < 6; ++i) {
    // Something like windows and text appearing.
    painter.Fill(0, 40 + i * 60, 40 + i * 30, 200, 120, 0x3070B0 + static_cast<unsigned long>(i) * 0x101010);
    // Eight bars of widths 20 to 139 give each frame fine, text-like detail along with the larger
    // panel.
    for (int line = 0; line < 8; ++line) painter.Fill(0, 50 + i * 60, 50 + i * 30 + line * 12, 20 + line * 17, 6, 0xF0F0F0);
    ASSERT_EQ(AcquireNext(*c.capture), CaptureResult::NewImage);
    const EncoderInput frame = converter.Convert(c.capture->View());
    std::vector<uint8_t> au;
    int64_t ts = 0;
    // The boolean is true only for the first frame.
    ASSERT_TRUE(encoder->Encode(frame, i * 16666, i == 0, au, ts));
    uint8_t* planes[3] = {};
    SBufferInfo info{};
    // iBufferStatus of 1 means the decoder has put out a picture for this access unit.
    ASSERT_EQ(decoder->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info), 0);
    ASSERT_EQ(info.iBufferStatus, 1);
    const uint8_t* nv12 = frame.Nv12();
    double se = 0;
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x) {
        // Compares only the luma plane: the NV12 Y plane rows are out.width apart, while the
        // decoded plane uses its own stride.
        const double d = double(nv12[y * out.width + x]) - planes[0][y * info.UsrData.sSystemBuffer.iStride[0] + x];
        se += d * d;
      }
    const double mse = se / (double(out.width) * out.height);
    // An MSE of 0 would divide by zero, so it scores 99; an MSE of 10 gives 10*log10(65025/10) ≈
    // 38.1 dB, just over the bar.
    const double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
    EXPECT_GT(psnr, 38.0) << "frame " << i;
  }
  // The decoder is freed by hand; the encoder is released by its owning pointer.
  decoder->Uninitialize();
  WelsDestroyDecoder(decoder);
}

}  // namespace
}  // namespace morvanta
