"""The partner's keyboard and mouse on the host, as users see it: a recorder
application fills the host's screen and prints what it receives; the partner
types, clicks, drags and scrolls in the viewer window with xdotool. Both
desktops use a German layout, so shifted and AltGr characters travel as the
keys that make them. The host's banner shows the session and ends it."""

import ctypes
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import desktop  # noqa: E402
import harness  # noqa: E402

HOST_SIZE = (1024, 640)
MARKER = (900, 500)  # the recorder's magenta square, top-left corner
TEXT = "Hallo Welt, 1+2=3! @{€}~|\\"


def grouped(peer_id):
    return f"{peer_id[:3]} {peer_id[3:6]} {peer_id[6:]}"


def use_german_keyboard(display, viewer_side):
    display.run("setxkbmap", "de")
    if viewer_side:
        # As on a real keyboard, AltGr is the right Alt key only (XKB's
        # virtual level-3 key would otherwise be the one xdotool presses).
        display.run("xmodmap", "-e", "keycode 92 =", "-e", "clear mod5", "-e", "add mod5 = ISO_Level3_Shift")


def held_input(display):
    """The X keycodes held down and the pointer's button mask on a display."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    x11.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.name.encode())
    try:
        keys = ctypes.create_string_buffer(32)
        x11.XQueryKeymap(dpy, keys)
        down = {i * 8 + b for i, byte in enumerate(keys.raw) for b in range(8) if byte >> b & 1}
        w1, w2 = ctypes.c_ulong(), ctypes.c_ulong()
        i1, i2, i3, i4 = (ctypes.c_int() for _ in range(4))
        mask = ctypes.c_uint()
        x11.XQueryPointer(dpy, x11.XDefaultRootWindow(dpy), ctypes.byref(w1), ctypes.byref(w2), ctypes.byref(i1),
                          ctypes.byref(i2), ctypes.byref(i3), ctypes.byref(i4), ctypes.byref(mask))
        return down, mask.value & 0x1F00  # Button1Mask … Button5Mask
    finally:
        x11.XCloseDisplay(dpy)


def keyboard_grabbed(display):
    """Whether some client holds the keyboard of a display (a grab of our own
    is given back at once)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_ulong]
    x11.XUngrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.name.encode())
    try:
        status = x11.XGrabKeyboard(dpy, x11.XDefaultRootWindow(dpy), 0, 1, 1, 0)  # GrabModeAsync, CurrentTime
        if status == 0:  # GrabSuccess
            x11.XUngrabKeyboard(dpy, 0)
        return status == 1  # AlreadyGrabbed
    finally:
        x11.XCloseDisplay(dpy)


class WindowManager:
    """Openbox on a display, with its stock key bindings: Alt+F4 closes the
    focused window, Alt+Tab switches windows."""

    def __init__(self, display, workdir):
        self.display = display
        config = workdir / "openbox"
        config.mkdir(exist_ok=True)
        self.proc = subprocess.Popen(["openbox", "--sm-disable"], env=dict(display.env_all(), HOME=str(config)),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        harness.wait_until(lambda: "window id" in display.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK",
                                                               check=False), 20, "openbox to manage the display")

    def stop(self):
        harness.stop_process(self.proc)


class Recorder:
    """The recorder application on the host's display."""

    def __init__(self, display, workdir):
        self.path = workdir / "recorder.log"
        self.log = harness.LogFile(self.path)
        with open(self.path, "wb") as out:
            self.proc = subprocess.Popen(
                [str(harness.build_dir() / "tests" / "e2e" / "morvanta-input-recorder"), str(MARKER[0]),
                 str(MARKER[1])], env=dict(display.env_all(), QT_QPA_PLATFORM="xcb"), stdout=out,
                stderr=subprocess.DEVNULL)
        self.log.wait_for(r"^ready$", 20)
        display.wait_window(name="input recorder")

    def lines(self):
        return self.log.text().splitlines()

    def mark(self):
        return len(self.lines())

    def since(self, mark):
        return self.lines()[mark:]

    def text_since(self, mark):
        return b"".join(bytes.fromhex(line.split()[1]) for line in self.since(mark)
                        if line.startswith("text ")).decode("utf-8", "replace")

    def buttons_since(self, mark):
        out = []
        for line in self.since(mark):
            m = re.match(r"^(press|release) (\d) (-?\d+) (-?\d+)$", line)
            if m:
                out.append((m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4))))
        return out

    def wait_buttons(self, mark, count, timeout=10):
        return harness.wait_until(lambda: len(self.buttons_since(mark)) >= count and self.buttons_since(mark), timeout,
                                  f"{count} button events (got {self.since(mark)})")

    def stop(self):
        harness.stop_process(self.proc)


class RemoteInputTest(unittest.TestCase):
    def setUp(self):
        for tool in ("Xvfb", "xdotool", "setxkbmap", "xmodmap", "convert", "import"):
            if not shutil.which(tool):
                self.fail(tool + " is not installed")
        self.lab = harness.Lab()
        self.host = self.lab.add_app("host", size=HOST_SIZE)
        self.partner = self.lab.add_app("partner")
        use_german_keyboard(self.host.display, viewer_side=False)
        use_german_keyboard(self.partner.display, viewer_side=True)
        self.recorder = None
        self.window_manager = None

    def tearDown(self):
        if not hasattr(self, "lab"):
            return
        if self.recorder:
            self.recorder.stop()
        if self.window_manager:
            self.window_manager.stop()
        result = self._outcome.result
        failed = any(test is self for test, _ in result.failures + result.errors)
        self.lab.close()
        if failed:
            print("pictures kept in", self.lab.workdir)
            for log in [app.log for app in self.lab.apps] + ([self.recorder.log] if self.recorder else []):
                print(f"----- {log.path}\n" + "\n".join(log.text().splitlines()[-60:]))
        else:
            shutil.rmtree(self.lab.workdir, ignore_errors=True)

    def start_session(self):
        password = self.host.read_password()
        # The recorder covers the main window; the prompt and the banner open
        # above it.
        self.recorder = Recorder(self.host.display, self.lab.workdir)
        self.partner.connect_to(grouped(self.host.id), password)
        prompt = self.host.display.wait_window(name="Morvanta Remote - incoming connection", timeout=30)
        self.host.display.click(prompt, *harness.PROMPT["accept"])
        # The host's user puts the main window aside (it came back above the
        # recorder with the prompt).
        self.host.display.run("xdotool", "windowmove", self.host.window, "3000", "3000")
        viewer = self.partner.viewer_window()
        harness.wait_until(lambda: " | code " in self.partner.display.window_name(viewer), 40, "the verified session")
        harness.wait_until(lambda: f"{HOST_SIZE[0]}x{HOST_SIZE[1]}" in self.partner.display.window_name(viewer), 30,
                           "the first picture")
        # The user clicks into the viewer window to work in it.
        self.partner.display.run("xdotool", "windowfocus", "--sync", viewer)
        return viewer

    def viewer_shot(self, viewer, name):
        path = desktop.grab(self.partner.display, self.lab.workdir / f"{name}.png")
        geometry = desktop.window_geometry(self.partner.display, viewer)
        return desktop.rgb(path, crop=geometry), geometry

    def strip_button(self, viewer, index):
        window, _ = self.viewer_shot(viewer, f"strip{index}")
        buttons = desktop.strip_buttons(window, 34)
        left, right = buttons[index]
        self.partner.display.click(viewer, (left + right) // 2, 17)

    def find_marker(self, window):
        w, h, _ = window
        for y in range(34, h):
            for x in range(w):
                r, g, b = desktop.pixel(window, x, y)
                if r > 200 and g < 80 and b > 200:
                    return x, y
        return None

    def assert_near(self, got, want, slack, what):
        self.assertLessEqual(abs(got[0] - want[0]), slack, f"{what}: {got} for {want}")
        self.assertLessEqual(abs(got[1] - want[1]), slack, f"{what}: {got} for {want}")

    def test_typing_clicks_drags_and_view_only_reach_the_host_and_the_banner_ends_it(self):
        viewer = self.start_session()
        host, partner, rec = self.host.display, self.partner.display, self.recorder

        # The banner: top centre, red, the session's code.
        banner = host.wait_window(klass="KVXBanner")
        self.assertEqual(desktop.window_geometry(host, banner), ((HOST_SIZE[0] - 700) // 2, 0, 700, 30))
        code = re.search(r" \| code (\d{3} \d{3})", partner.window_name(viewer)).group(1)
        self.host.log.wait_for(r"^\[e2e\] peer verified .*safety code " + code + "$")
        screen = desktop.rgb(desktop.grab(host, self.lab.workdir / "banner.png"))
        self.assertEqual(desktop.pixel(screen, (HOST_SIZE[0] - 700) // 2 + 2, 2), (200, 30, 30))

        # Typing: shifted and AltGr characters arrive as typed.
        partner.run("xdotool", "mousemove", "--window", viewer, "640", "400")
        mark = rec.mark()
        partner.run("xdotool", "type", "--delay", "30", TEXT)
        harness.wait_until(lambda: rec.text_since(mark) == TEXT, 15, f"{TEXT!r} on the host (got {rec.text_since(mark)!r})")

        # A click in fit mode lands on the matching host pixel.
        _, (_, _, ww, wh) = self.viewer_shot(viewer, "fit")
        x, y, w, h = desktop.fit_rect(ww, wh, 34, *HOST_SIZE)
        target = (300, 200)
        mark = rec.mark()
        partner.click(viewer, x + int((target[0] + 0.5) * w / HOST_SIZE[0]), y + int((target[1] + 0.5) * h / HOST_SIZE[1]))
        events = rec.wait_buttons(mark, 2)
        self.assertEqual([e[:2] for e in events], [("press", 1), ("release", 1)])
        self.assert_near(events[0][2:], target, 1, "fit-mode click")

        # Both wheels; button 7 is a notch to the right.
        mark = rec.mark()
        partner.run("xdotool", "click", "4")
        partner.run("xdotool", "click", "7")
        harness.wait_until(lambda: [l for l in rec.since(mark) if l.startswith("wheel")] == ["wheel 0 120", "wheel -120 0"],
                           10, f"the wheel notches (got {rec.since(mark)})")

        # Actual size in a smaller window, scrolled to the end: a click on the
        # marker lands on the marker.
        self.strip_button(viewer, 4)
        self.partner.log.wait_for(r"^\[viewer\] view actual size \(1:1\)$")
        partner.run("xdotool", "windowsize", "--sync", viewer, "760", "460")
        time.sleep(0.5)
        partner.click(viewer, 760 - 40, 460 - 5)  # the horizontal bar's trough: a page to the right
        partner.click(viewer, 760 - 5, 460 - 40)  # the vertical one: a page down
        time.sleep(1.0)
        window, _ = self.viewer_shot(viewer, "scrolled")
        marker = harness.wait_until(lambda: self.find_marker(self.viewer_shot(viewer, "scrolled")[0]), 10,
                                    "the marker in the viewer")
        self.assertLess(marker[0], MARKER[0] - 100, "scrolled to the right")
        mark = rec.mark()
        partner.click(viewer, marker[0] + 4, marker[1] + 4)
        events = rec.wait_buttons(mark, 2)
        self.assert_near(events[0][2:], (MARKER[0] + 4, MARKER[1] + 4), 1, "scrolled 1:1 click")

        # A drag from the picture over the strip and out of the window goes on
        # until the button is released there.
        mark = rec.mark()
        partner.run("xdotool", "mousemove", "--window", viewer, str(marker[0] + 4), str(marker[1] + 4))
        partner.run("xdotool", "mousedown", "1")
        for px in (marker[0], 300, 100):
            partner.run("xdotool", "mousemove", "--window", viewer, str(px), "10")  # over the strip
        partner.run("xdotool", "mousemove", "--window", viewer, "900", "10")  # right of the window
        partner.run("xdotool", "mouseup", "1")
        events = rec.wait_buttons(mark, 2)
        self.assertEqual([e[:2] for e in events], [("press", 1), ("release", 1)])
        self.assertEqual(events[1][2], HOST_SIZE[0] - 1, "released at the picture's right edge")

        # View only: the strip's control button stops everything.
        self.strip_button(viewer, 3)
        self.partner.log.wait_for(r"^\[viewer\] view only ON$")
        mark = rec.mark()
        partner.run("xdotool", "mousemove", "--window", viewer, "300", "300")
        partner.run("xdotool", "type", "--delay", "30", "nichts")
        partner.run("xdotool", "click", "1")
        time.sleep(1.5)
        self.assertEqual([l for l in rec.since(mark) if not l.startswith("key")], [], "nothing while view only")
        self.assertEqual(rec.since(mark), [])
        self.strip_button(viewer, 3)
        self.partner.log.wait_for(r"^\[viewer\] view only OFF$")

        # The banner's click ends the session on both sides and removes it.
        host.click(banner, 350, 15)
        self.host.log.wait_for(r"^Host disconnected via banner\.$")
        self.host.wait_status(r"^Ready - session with .* ended$")
        harness.wait_until(lambda: not host.find_windows(klass="KVXBanner"), 10, "the banner to go")
        harness.wait_until(lambda: not partner.find_windows(klass="KVXViewer"), 20, "the viewer to close")
        injected = int(self.host.log.wait_for(r"^\[app\] incoming session ended; (\d+) input events injected$").group(1))
        self.assertGreater(injected, 2 * len(TEXT))

    def test_window_manager_keys_reach_the_host_while_the_viewer_has_the_focus(self):
        if not shutil.which("openbox"):
            self.fail("openbox is not installed")
        viewer = self.start_session()
        partner, rec = self.partner.display, self.recorder
        # The partner's desktop has a window manager, as every real one does.
        self.window_manager = WindowManager(partner, self.lab.workdir)
        partner.run("xdotool", "windowactivate", "--sync", viewer)
        harness.wait_until(lambda: keyboard_grabbed(partner), 10, "the viewer to take the keyboard")

        # Alt+F4 and Alt+Tab go to the host's application; the window manager
        # neither closes the viewer nor switches away from it.
        mark = rec.mark()
        partner.run("xdotool", "key", "alt+F4")
        partner.run("xdotool", "key", "alt+Tab")
        # (xdotool lets the keys of a combination go in the order it pressed them.)
        keys = ["key 64 down", "key 70 down", "key 64 up", "key 70 up",
                "key 64 down", "key 23 down", "key 64 up", "key 23 up"]
        harness.wait_until(lambda: [l for l in rec.since(mark) if l.startswith("key")] == keys, 10,
                           f"Alt+F4 and Alt+Tab on the host (got {rec.since(mark)})")
        time.sleep(1.0)
        self.assertEqual(partner.find_windows(klass="KVXViewer"), [viewer], "the viewer stays open")
        self.assertIsNone(self.partner.log.search(r"^\[viewer\] shutting down$"))

        # The keyboard is the desktop's again when the focus goes elsewhere
        # and while input is view only.
        partner.run("xdotool", "windowactivate", "--sync", self.partner.window)
        harness.wait_until(lambda: not keyboard_grabbed(partner), 10, "the keyboard back after the focus left")
        partner.run("xdotool", "windowactivate", "--sync", viewer)
        harness.wait_until(lambda: keyboard_grabbed(partner), 10, "the keyboard taken again")
        # The strip's control button, found in a picture of the window alone
        # (the window manager's frame moves it on the screen).
        shot = self.lab.workdir / "viewer-managed.png"
        partner.run("import", "-window", viewer, str(shot), timeout=30)
        left, right = desktop.strip_buttons(desktop.rgb(shot), 34)[3]
        partner.click(viewer, (left + right) // 2, 17)
        self.partner.log.wait_for(r"^\[viewer\] view only ON$")
        harness.wait_until(lambda: not keyboard_grabbed(partner), 10, "the keyboard back while view only")

    def test_nothing_stays_pressed_when_the_session_ends_mid_drag(self):
        viewer = self.start_session()
        host, partner = self.host.display, self.partner.display
        shift = 50  # left Shift's X keycode (evdev 42)
        partner.run("xdotool", "mousemove", "--window", viewer, "640", "400")
        partner.run("xdotool", "keydown", "shift")
        partner.run("xdotool", "mousedown", "1")
        harness.wait_until(lambda: shift in held_input(host)[0] and held_input(host)[1] & 0x100, 10,
                           "Shift and the left button held on the host")
        try:
            partner.close_window(viewer)
            self.host.wait_status(r"^Ready - session with .* ended$")
            keys, buttons = held_input(host)
            self.assertEqual(keys, set(), "no key held on the host")
            self.assertEqual(buttons, 0, "no button held on the host")
        finally:
            partner.run("xdotool", "mouseup", "1", check=False)
            partner.run("xdotool", "keyup", "shift", check=False)


if __name__ == "__main__":
    unittest.main()
