// The partner's input on a private Xvfb: the scan-code table agrees with the
// X server's own key names, and what the host injects is what the server
// then has (pointer position, pressed keys and buttons, wheel clicks).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "host/host_input.h"
#include "input/scan_codes.h"
#include "platform/input_injector.h"
#include "platform/linux/x_server.h"
#include "platform/native_keys.h"
#include "support/wait_until.h"

// After everything else: Xlib's macros (None, Status, Bool) clash with names
// in other headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace morvanta {
namespace {

using testing::XServer;

class XvfbInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.Display().empty()) << "Xvfb did not start";
    dpy_ = XOpenDisplay(server_.Display().c_str());
    ASSERT_NE(dpy_, nullptr);
    std::string error;
    auto injector = CreateInputInjector({server_.Display()}, error);
    ASSERT_TRUE(injector) << error;
    input_.SetInjector(std::move(injector));
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
  }

  bool KeyDown(int keycode) {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    return (keys[keycode / 8] >> (keycode % 8)) & 1;
  }
  unsigned PointerMask(int* x = nullptr, int* y = nullptr) {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    if (x) *x = rx;
    if (y) *y = ry;
    return mask;
  }
  static std::string Key(int scan, bool extended, bool released) {
    return EncodeInputEvent(InputType::Key, scan,
                            (extended ? kKeyExtendedFlag : 0) | (released ? kKeyReleasedFlag : 0));
  }

  XServer server_{XServer::Kind::Xvfb, 1280, 480};
  Display* dpy_ = nullptr;
  MonitorRegistry monitors_;
  HostInput input_{monitors_};
};

TEST_F(XvfbInput, TheTableNamesTheSameKeysAsTheServersKeymap) {
  XkbDescPtr desc = XkbGetMap(dpy_, 0, XkbUseCoreKbd);
  ASSERT_NE(desc, nullptr);
  ASSERT_EQ(XkbGetNames(dpy_, XkbKeyNamesMask, desc), Success);
  int checked = 0;
  for (const ScanCodeEntry& e : ScanCodeTable()) {
    const int keycode = static_cast<int>(NativeKeyForScanKey(MakeScanKey(e.scanCode, e.extended)).value_or(0));
    ASSERT_GE(keycode, desc->min_key_code);
    ASSERT_LE(keycode, desc->max_key_code);
    const std::string name(desc->names->keys[keycode].name, strnlen(desc->names->keys[keycode].name, XkbKeyNameLength));
    EXPECT_EQ(name, e.xkbName) << e.domCode << " is keycode " << keycode;
    ++checked;
  }
  EXPECT_EQ(checked, static_cast<int>(ScanCodeTable().size()));
  XkbFreeKeyboard(desc, 0, True);
}

TEST_F(XvfbInput, MovesKeysButtonsAndTheirReleaseReachTheServer) {
  std::atomic<int32_t> requested{1};
  monitors_.Select({{"L", {0, 0, 640, 480}, true}, {"R", {640, 0, 1280, 480}, false}}, requested);
  int x = -1, y = -1;
  input_.Inject(EncodeInputEvent(InputType::Move, 65535, 65535));
  XSync(dpy_, False);
  PointerMask(&x, &y);
  EXPECT_EQ(x, 1279);
  EXPECT_EQ(y, 479);
  input_.Inject(EncodeInputEvent(InputType::Move, 0, 0));
  PointerMask(&x, &y);
  EXPECT_EQ(x, 640);
  EXPECT_EQ(y, 0);

  // Shift, right Ctrl and the left button held, as when a session ends in
  // the middle of a drag.
  input_.Inject(Key(0x2A, false, false));
  input_.Inject(Key(0x1D, true, false));
  input_.Inject(EncodeInputEvent(InputType::Button, 0, 1));
  EXPECT_TRUE(KeyDown(42 + 8));
  EXPECT_TRUE(KeyDown(97 + 8));
  EXPECT_FALSE(KeyDown(29 + 8)) << "right Ctrl is not left Ctrl";
  EXPECT_TRUE(PointerMask() & Button1Mask);

  input_.ReleaseHeld();
  EXPECT_FALSE(KeyDown(42 + 8));
  EXPECT_FALSE(KeyDown(97 + 8));
  EXPECT_FALSE(PointerMask() & (Button1Mask | Button2Mask | Button3Mask));

  input_.Inject(EncodeInputEvent(InputType::Button, 1, 1));  // right is X button 3
  EXPECT_TRUE(PointerMask() & Button3Mask);
  input_.Inject(EncodeInputEvent(InputType::Button, 1, 0));
  input_.Inject(EncodeInputEvent(InputType::Button, 2, 1));  // middle is X button 2
  EXPECT_TRUE(PointerMask() & Button2Mask);
  input_.Inject(EncodeInputEvent(InputType::Button, 2, 0));
  EXPECT_FALSE(PointerMask() & (Button1Mask | Button2Mask | Button3Mask));
}

TEST_F(XvfbInput, WheelsClickOncePerNotchCarryingTheRemainder) {
  const int screen = DefaultScreen(dpy_);
  Window w = XCreateSimpleWindow(dpy_, RootWindow(dpy_, screen), 0, 0, 1280, 480, 0, 0, 0);
  XSelectInput(dpy_, w, ButtonPressMask);
  XMapWindow(dpy_, w);
  XSync(dpy_, False);
  input_.Inject(EncodeInputEvent(InputType::Move, 100, 100));

  // Three high-resolution steps make one notch up; -120 one down; a notch
  // right and one left; -60 then +60 make nothing.
  for (int32_t delta : {40, 40, 40}) input_.Inject(EncodeInputEvent(InputType::Wheel, delta, 0));
  input_.Inject(EncodeInputEvent(InputType::Wheel, -120, 0));
  input_.Inject(EncodeInputEvent(InputType::Wheel, 120, 1));
  input_.Inject(EncodeInputEvent(InputType::Wheel, -240, 1));
  input_.Inject(EncodeInputEvent(InputType::Wheel, -60, 0));
  input_.Inject(EncodeInputEvent(InputType::Wheel, 60, 0));
  XSync(dpy_, False);

  std::string buttons;
  auto take = [&] {
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == ButtonPress) buttons += std::to_string(e.xbutton.button);
    }
  };
  EXPECT_TRUE(morvanta::testing::WaitUntil(std::chrono::seconds(5), [&] {
    take();
    return buttons.size() >= 5;
  }, std::chrono::milliseconds(10)));
  // And nothing more: the -60/+60 pair must not click.
  EXPECT_FALSE(morvanta::testing::WaitUntil(std::chrono::milliseconds(100), [&] {
    take();
    return buttons.size() > 5;
  }, std::chrono::milliseconds(10)));
  EXPECT_EQ(buttons, "45766");
}

}  // namespace
}  // namespace morvanta
