"""A host on GNOME Wayland, as a user would have it: a headless GNOME desktop
(mutter with a virtual monitor, PipeWire and a session bus of its own) runs
the host app on its XWayland display and a Wayland application, the recorder,
that draws known content and prints the input it gets. The partner connects
from an Xvfb desktop: its viewer shows the Wayland desktop, and its clicks
and typing reach the Wayland application."""

import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import clipboard_test  # noqa: E402
import desktop  # noqa: E402
from gnome_desktop import GnomeDisplay, missing_tools  # noqa: E402
import harness  # noqa: E402

SIZE = (1024, 640)
MARKER = (60, 560)  # the recorder's magenta square, top-left corner, clear of the app's windows
CLICK = (850, 500)  # clear of the host app's window, which mutter places top left


def differing_pixels(a, b):
    """How many pixels of two same-sized pictures differ, and the box (x0, y0,
    x1, y1) around them; None when none do."""
    assert a[:2] == b[:2], (a[:2], b[:2])
    w = a[0]
    da, db = a[2], b[2]
    if da == db:
        return None
    count, x0, y0, x1, y1 = 0, w, a[1], -1, -1
    for i in range(0, len(da), 3):
        if da[i:i + 3] != db[i:i + 3]:
            x, y = (i // 3) % w, (i // 3) // w
            count += 1
            x0, y0, x1, y1 = min(x0, x), min(y0, y), max(x1, x), max(y1, y)
    return count, (x0, y0, x1, y1)


class GnomeWaylandSessionTest(unittest.TestCase):
    def setUp(self):
        missing = missing_tools()
        if missing:
            self.skipTest(" ".join(missing) + " not installed (scripts/install-deps installs them)")
        self.recorder_exe = harness.build_dir() / "tests" / "e2e" / "morvanta-input-recorder"
        self.saved_xauthority = os.environ.get("XAUTHORITY")
        self.lab = harness.Lab()
        self.gnome = GnomeDisplay(self.lab.workdir, *SIZE)
        self.lab.displays.append(self.gnome)
        self.recorder = self.gnome.spawn("recorder", [str(self.recorder_exe), str(MARKER[0]), str(MARKER[1])],
                                         env=dict(self.gnome.env_gnome, QT_QPA_PLATFORM="wayland",
                                                  WAYLAND_DISPLAY="wayland-0",
                                                  QT_WAYLAND_DISABLE_WINDOWDECORATION="1"))
        self.recorder_log = harness.LogFile(self.gnome.dir / "recorder.log")
        self.recorder_log.wait_for(r"^ready$", 20)
        # The app picks its toolkit platform itself, as on a user's desktop.
        self.host = harness.App(self.lab.workdir, "host", self.gnome, self.lab.server,
                                extra_env=dict(self.gnome.app_env(), QT_QPA_PLATFORM=""))
        self.lab.apps.append(self.host)
        self.partner = self.lab.add_app("partner")

    def tearDown(self):
        if not hasattr(self, "lab"):
            return
        result = self._outcome.result
        failed = any(test is self for test, _ in result.failures + result.errors)
        self.lab.close()
        if self.saved_xauthority is None:
            os.environ.pop("XAUTHORITY", None)
        else:
            os.environ["XAUTHORITY"] = self.saved_xauthority
        if failed:
            print("kept in", self.lab.workdir)
            for log in [app.log for app in self.lab.apps] + [self.recorder_log]:
                print(f"----- {log.path}\n" + "\n".join(log.text().splitlines()[-60:]))
        else:
            shutil.rmtree(self.lab.workdir, ignore_errors=True)

    def test_the_partner_sees_and_controls_the_wayland_desktop(self):
        self.host.log.wait_for(r"^\[platform\] desktop backend: GNOME Wayland ")
        password = self.host.read_password()
        self.partner.connect_to(" ".join([self.host.id[:3], self.host.id[3:6], self.host.id[6:]]), password)
        prompt = self.gnome.wait_window(name="Morvanta Remote - incoming connection", timeout=30)
        self.gnome.click(prompt, *harness.PROMPT["accept"])
        viewer = self.partner.viewer_window()
        harness.wait_until(lambda: f" - {SIZE[0]}x{SIZE[1]} | " in self.partner.display.window_name(viewer), 40,
                           "the GNOME desktop's picture in the viewer")
        self.host.log.wait_for(r"^\[capture\] GNOME screen-cast of Meta-0 ")

        # The picture: the recorder's white window with its magenta marker.
        def marker_seen():
            shot = desktop.grab(self.partner.display, self.lab.workdir / "viewer.png")
            wx, wy, ww, wh = desktop.window_geometry(self.partner.display, viewer)
            window = desktop.rgb(shot, crop=(wx, wy, ww, wh))
            strip = desktop.strip_height(window)
            x, y, w, h = desktop.fit_rect(ww, wh, strip, *SIZE)
            picture = desktop.rgb(shot, crop=(wx + x, wy + y, w, h), size=SIZE)
            marker = desktop.pixel(picture, MARKER[0] + 4, MARKER[1] + 4)
            background = desktop.pixel(picture, MARKER[0] + 40, MARKER[1] + 4)
            close = lambda p, q: all(abs(a - b) < 40 for a, b in zip(p, q))
            return (close(marker, (255, 0, 255)) and close(background, (255, 255, 255))
                    and (wx + x + CLICK[0] * w / SIZE[0], wy + y + CLICK[1] * h / SIZE[1]))
        at = harness.wait_until(marker_seen, 30, "the recorder's marker in the viewer's picture", step=1)

        # A click on the picture reaches the Wayland application at that pixel.
        # This headless desktop has no mouse: it gains a pointer with the
        # session's first move, and the application learns of it a moment
        # later, so clicks go on until the first arrives (a real desktop has
        # a mouse).
        self.partner.display.run("xdotool", "mousemove", str(round(at[0])), str(round(at[1])))
        for _ in range(20):
            self.partner.display.run("xdotool", "click", "1")
            if self.recorder_log.search(r"^press 1 "):
                break
            time.sleep(0.3)
        press = self.recorder_log.wait_for(r"^press 1 (\d+) (\d+)$", 10)
        self.assertLessEqual(abs(int(press.group(1)) - CLICK[0]), 3, press.group(0))
        self.assertLessEqual(abs(int(press.group(2)) - CLICK[1]), 3, press.group(0))

        # Typing. The same for the keyboard: Shift until the application has one.
        for _ in range(20):
            self.partner.display.key("shift")
            if self.recorder_log.search(r"^key 50 up$"):
                break
            time.sleep(0.3)
        self.partner.display.type_text("hi")
        self.recorder_log.wait_for(r"^text 68$", 20)
        self.recorder_log.wait_for(r"^text 69$", 20)

        # Idle: at actual size the viewer shows the Wayland desktop pixel for
        # pixel as a screen-cast of the test's own takes it through the
        # compositor (both streams draw the pointer into the picture, at the
        # same spot; the partner's pointer goes to the strip, outside the
        # picture, to switch the view). Mutter hands over a new picture about
        # once a second even when nothing changed; the still must stay.
        window = desktop.rgb(desktop.grab(self.partner.display, self.lab.workdir / "strip.png"),
                             crop=desktop.window_geometry(self.partner.display, viewer))
        buttons = desktop.strip_buttons(window, 34)
        self.assertGreaterEqual(len(buttons), 6, buttons)
        left, right = buttons[4]  # the view-mode button
        self.partner.display.click(viewer, (left + right) // 2, 17)
        self.partner.log.wait_for(r"^\[viewer\] view actual size \(1:1\)$")
        self.partner.log.wait_for(r"^\[viewer\] lossless still ", 20)
        last = {}

        def close_to_desktop():
            truth = desktop.rgb(desktop.grab(self.gnome, self.lab.workdir / "gnome.png"))
            shot = desktop.grab(self.partner.display, self.lab.workdir / "viewer-idle.png")
            wx, wy, ww, wh = desktop.window_geometry(self.partner.display, viewer)
            x, y, w, h = desktop.actual_rect(ww, wh, 34, *SIZE)
            seen = desktop.rgb(shot, crop=(wx + x, wy + y, w, h))
            last["differing"] = differing_pixels(seen, truth)
            last["mean"] = desktop.mean_abs_diff(seen, truth)
            return last["mean"] == 0
        try:
            harness.wait_until(close_to_desktop, 40, "the idle desktop's picture at actual size", step=1)
        except TimeoutError:
            self.fail(f"the idle picture differs from the desktop's: mean {last.get('mean')}, "
                      f"pixels and box {last.get('differing')}")

        # Closing the viewer ends the session; the compositor's session goes.
        self.partner.display.close_window(viewer)
        self.host.wait_status(r"^Ready - session with .* ended$")

    def wayland_clipboard(self, args, data=None):
        """wl-copy or wl-paste on the GNOME desktop: what it printed, None when it failed."""
        env = dict(self.gnome.env_gnome, WAYLAND_DISPLAY="wayland-0")
        if args[0] == "wl-copy":
            # wl-copy stays in the background serving the selection; it must not hold our pipes.
            p = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            p.communicate(data, timeout=10)
            return b"" if p.returncode == 0 else None
        r = subprocess.run(args, env=env, capture_output=True, timeout=10)
        return r.stdout if r.returncode == 0 else None

    def test_clipboard_text_and_picture_cross_both_ways(self):
        self.host.log.wait_for(r"^\[platform\] desktop backend: GNOME Wayland ")
        password = self.host.read_password()
        self.partner.connect_to(" ".join([self.host.id[:3], self.host.id[3:6], self.host.id[6:]]), password)
        prompt = self.gnome.wait_window(name="Morvanta Remote - incoming connection", timeout=30)
        self.gnome.click(prompt, *harness.PROMPT["accept"])
        viewer = self.partner.viewer_window()
        self.host.log.wait_for(r"^\[capture\] GNOME screen-cast of Meta-0 ", 40)
        self.host.log.wait_for(r"\[clip\] channel open", 40)
        self.partner.log.wait_for(r"\[clip\] channel open", 20)
        # Wayland clients use the clipboard only with a keyboard, which this
        # headless desktop gains with the session's first key.
        wx, wy, ww, wh = desktop.window_geometry(self.partner.display, viewer)
        self.partner.display.run("xdotool", "mousemove", str(wx + ww // 2), str(wy + wh // 2))
        self.partner.display.run("xdotool", "click", "1")
        for _ in range(30):
            self.partner.display.key("shift")
            if self.wayland_clipboard(["wl-paste", "-l"]) is not None or self.wayland_clipboard(
                    ["wl-copy", "-c"]) is not None:
                break
            time.sleep(0.3)

        text = "Grüße vom Wayland-Desktop 🙂".encode()
        self.assertIsNotNone(self.wayland_clipboard(["wl-copy"], text))
        harness.wait_until(lambda: clipboard_test.paste(self.partner.display) == text, 20, "the text on the partner")
        back = "zurück ↩".encode()
        clipboard_test.copy(self.partner.display, back)
        harness.wait_until(lambda: self.wayland_clipboard(["wl-paste", "-n"]) == back, 20, "the text on GNOME")

        image = clipboard_test.png(61, 37, clipboard_test.picture)
        self.assertIsNotNone(self.wayland_clipboard(["wl-copy", "-t", "image/png"], image))
        # Until the picture arrives the partner's clipboard is still the xclip
        # that copied the text, which answers any target with that text.
        def picture_on_partner():
            data = clipboard_test.paste(self.partner.display, "image/png")
            return data if data and data.startswith(b"\x89PNG") else None
        got = harness.wait_until(picture_on_partner, 20, "a picture on the partner")
        self.assertEqual(clipboard_test.png_pixels(got), clipboard_test.png_pixels(image))
        other = clipboard_test.png(20, 30, lambda x, y: (255 - x, y * 8, 128))
        clipboard_test.copy(self.partner.display, other, "image/png")
        self.host.log.wait_for(rf"^\[clip\] applied remote image {40 + 20 * 30 * 4} bytes$")
        got = self.wayland_clipboard(["wl-paste", "-t", "image/png"])
        self.assertEqual(clipboard_test.png_pixels(got), clipboard_test.png_pixels(other))

    def picture_point(self, viewer, x, y):
        """Where the desktop's pixel (x, y) shows on the partner's screen, and its colour there."""
        shot = desktop.grab(self.partner.display, self.lab.workdir / "viewer.png")
        wx, wy, ww, wh = desktop.window_geometry(self.partner.display, viewer)
        window = desktop.rgb(shot, crop=(wx, wy, ww, wh))
        strip = desktop.strip_height(window)
        px, py, w, h = desktop.fit_rect(ww, wh, strip, *SIZE)
        picture = desktop.rgb(shot, crop=(wx + px, wy + py, w, h), size=SIZE)
        return (round(wx + px + x * w / SIZE[0]), round(wy + py + y * h / SIZE[1])), desktop.pixel(picture, x, y)

    def test_banner_stays_above_a_wayland_window_and_its_click_ends_the_session(self):
        self.host.log.wait_for(r"^\[platform\] desktop backend: GNOME Wayland ")
        password = self.host.read_password()
        self.partner.connect_to(" ".join([self.host.id[:3], self.host.id[3:6], self.host.id[6:]]), password)
        prompt = self.gnome.wait_window(name="Morvanta Remote - incoming connection", timeout=30)
        self.gnome.click(prompt, *harness.PROMPT["accept"])
        viewer = self.partner.viewer_window()
        self.host.log.wait_for(r"^\[capture\] GNOME screen-cast of Meta-0 ", 40)
        close = lambda p, q: all(abs(a - b) < 40 for a, b in zip(p, q))
        harness.wait_until(lambda: close(self.picture_point(viewer, MARKER[0] + 4, MARKER[1] + 4)[1], (255, 0, 255)),
                           30, "the recorder's marker in the viewer's picture", step=1)

        # The partner clicks into the Wayland application, which fills the
        # monitor: it takes the focus and comes to the front.
        at, _ = self.picture_point(viewer, *CLICK)
        self.partner.display.run("xdotool", "mousemove", str(at[0]), str(at[1]))
        for _ in range(20):
            self.partner.display.run("xdotool", "click", "1")
            if self.recorder_log.search(r"^press 1 "):
                break
            time.sleep(0.3)
        self.recorder_log.wait_for(r"^press 1 ", 10)

        # The banner, 700 pixels wide at the top centre of the monitor, is
        # still above it (here left of its text).
        banner = ((SIZE[0] - 700) // 2 + 8, 15)
        red = lambda c: c[0] > 150 and c[1] < 100 and c[2] < 100
        time.sleep(1.5)
        harness.wait_until(lambda: red(self.picture_point(viewer, *banner)[1]), 10, "the red banner in the picture",
                           step=0.5)

        # A click on it through the session ends the session.
        at, _ = self.picture_point(viewer, *banner)
        self.partner.display.run("xdotool", "mousemove", str(at[0]), str(at[1]))
        self.partner.display.run("xdotool", "click", "1")
        self.host.wait_status(r"^Ready - session with .* ended$")
        self.partner.wait_status(r"^Ready - ")


if __name__ == "__main__":
    unittest.main()
