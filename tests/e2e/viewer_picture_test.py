"""The viewer's picture in a live session: what the viewer window shows
matches the host's screen while it moves and exactly once it is idle, the
title carries the session's vital signs, and closing the viewer still ends
the session. Two Xvfb desktops, the GUI driven with xdotool."""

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

HOST_SIZE = (1024, 640)  # fits at 1:1 in the viewer's 1280 × 760 window
TITLE = (r"^Morvanta Remote - (\d{9}) - (\d+)x(\d+) \| (\d+) fps \| (\d+) ms \| ([\d.]+) Mbps \| "
         r"(DIRECT|RELAY) \| code (\d{3} \d{3})$")


def grouped(peer_id):
    return f"{peer_id[:3]} {peer_id[3:6]} {peer_id[6:]}"


class ViewerLab(unittest.TestCase):
    """A host desktop of `host_screen`, split into `host_monitors` if given, and a
    partner desktop whose app connects to it."""

    host_screen = HOST_SIZE
    host_monitors = None
    first_picture = HOST_SIZE

    def setUp(self):
        for tool in ("Xvfb", "xdotool", "xclip", "xterm", "xlogo", "xrandr", "convert", "import", "display"):
            if not shutil.which(tool):
                self.fail(tool + " is not installed (scripts/install-deps)")
        self.lab = harness.Lab()
        self.host = self.lab.add_app("host", size=self.host_screen, monitors=self.host_monitors)
        self.partner = self.lab.add_app("partner")
        self.desk = None

    def tearDown(self):
        if not hasattr(self, "lab"):
            return
        if self.desk:
            self.desk.stop()
        result = self._outcome.result
        failed = any(test is self for test, _ in result.failures + result.errors)
        self.lab.close()
        if failed:
            print("pictures kept in", self.lab.workdir)
            for log in [app.log for app in self.lab.apps]:
                print(f"----- {log.path}\n" + "\n".join(log.text().splitlines()[-80:]))
        else:
            shutil.rmtree(self.lab.workdir, ignore_errors=True)

    def start_session(self):
        password = self.host.read_password()
        self.partner.connect_to(grouped(self.host.id), password)
        prompt = self.host.display.wait_window(name="Morvanta Remote - incoming connection", timeout=30)
        self.host.display.click(prompt, *harness.PROMPT["accept"])
        viewer = self.partner.viewer_window()
        harness.wait_until(lambda: " | code " in self.partner.display.window_name(viewer), 40, "the verified session")
        self.wait_picture_size(viewer, self.first_picture)
        return viewer

    def wait_picture_size(self, viewer, size, timeout=30):
        harness.wait_until(lambda: f" - {size[0]}x{size[1]} | " in self.partner.display.window_name(viewer), timeout,
                           f"a {size[0]}x{size[1]} picture (title {self.partner.display.window_name(viewer)!r})")

    def shots(self, viewer, name):
        """The host's screen and the viewer window, taken one right after the other."""
        work = self.lab.workdir
        host = desktop.grab(self.host.display, work / f"{name}-host.png")
        part = desktop.grab(self.partner.display, work / f"{name}-viewer.png")
        geometry = desktop.window_geometry(self.partner.display, viewer)
        window = desktop.rgb(part, crop=geometry)
        return host, part, geometry, window


class ViewerPictureTest(ViewerLab):
    def test_picture_follows_the_host_and_is_exact_when_idle(self):
        viewer = self.start_session()
        self.desk = desktop.ScriptedDesktop(self.host.display, self.lab.workdir, *HOST_SIZE)

        # Moving: the fitted picture matches the host's screen, downscaled,
        # within the loss of H.264 and the few frames the screen moved on.
        time.sleep(3)
        diffs = []
        for i in range(3):
            host, part, (wx, wy, ww, wh), window = self.shots(viewer, f"moving{i}")
            strip = desktop.strip_height(window)
            self.assertEqual(34, strip)
            x, y, w, h = desktop.fit_rect(ww, wh, strip, *HOST_SIZE)
            seen = desktop.rgb(part, crop=(wx + x, wy + y, w, h), size=(128, 80))
            truth = desktop.rgb(host, size=(128, 80))
            diffs.append(desktop.mean_abs_diff(seen, truth))
            time.sleep(0.5)
        self.assertLess(min(diffs), 12, f"mean differences while moving: {diffs}")

        title = re.match(TITLE, self.partner.display.window_name(viewer))
        self.assertTrue(title, self.partner.display.window_name(viewer))
        self.assertEqual(self.host.id, title.group(1))
        self.assertGreater(int(title.group(4)), 5, "frames per second while the screen moves")
        self.assertGreater(float(title.group(6)), 0)
        self.partner.log.wait_for(r"^\[viewer\] Morvanta Remote - .* \| dec [\d.]+ ms$")

        # Idle: the host sends its lossless still; at 1:1 the picture is exact.
        self.desk.pause()
        still_count = self.partner.log.count(r"^\[viewer\] lossless still ")
        harness.wait_until(lambda: self.partner.log.count(r"^\[viewer\] lossless still ") > still_count, 20,
                           "a lossless still")
        _, _, _, window = self.shots(viewer, "strip")
        buttons = desktop.strip_buttons(window, 34)
        self.assertGreaterEqual(len(buttons), 6, buttons)
        left, right = buttons[4]  # the view-mode button
        self.partner.display.click(viewer, (left + right) // 2, 17)
        self.partner.log.wait_for(r"^\[viewer\] view actual size \(1:1\)$")
        time.sleep(0.5)
        host, part, (wx, wy, ww, wh), window = self.shots(viewer, "idle")
        x, y, w, h = desktop.actual_rect(ww, wh, 34, *HOST_SIZE)
        seen = desktop.rgb(part, crop=(wx + x, wy + y, w, h))
        truth = desktop.rgb(host)
        self.assertEqual(0, desktop.mean_abs_diff(seen, truth), "the idle picture is exact at 1:1")

        # Closing the viewer ends the session as before.
        self.partner.display.close_window(viewer)
        self.partner.wait_status(r"^Ready - outgoing session closed$")
        self.host.wait_status(r"^Ready - session with .* ended$")
        log = self.partner.log
        log.wait_for(r"^\[viewer\] input thread joined$")
        log.wait_for(r"^\[viewer\] decode thread joined$")
        frames = int(log.wait_for(r"^\[viewer\] total frames (\d+)$").group(1))
        self.assertGreater(frames, 10)
        self.assertLess(log.text().index("[viewer] input thread joined"), log.text().index("[viewer] decode thread joined"))


# Two monitors side by side, of different sizes, each with its own picture:
# a red-to-yellow gradient on the first, a blue checkerboard on the second.
MONITORS = [(1024, 640, 0, 0), (800, 600, 1024, 0)]


class ViewerMonitorTest(ViewerLab):
    host_screen = (1824, 640)
    host_monitors = MONITORS
    first_picture = MONITORS[0][:2]

    def setUp(self):
        super().setUp()
        work = self.lab.workdir
        first, second = MONITORS
        subprocess.run(["convert", "-size", f"{first[0]}x{first[1]}", "gradient:#a00000-#ffd000",
                        work / "first.png"], check=True, timeout=60)
        subprocess.run(["convert", "-size", f"{second[0] // 4}x{second[1] // 4}", "pattern:checkerboard",
                        "-fill", "#1040c0", "-colorize", "60", "-scale", "400%", work / "second.png"],
                       check=True, timeout=60)
        subprocess.run(["convert", work / "first.png", work / "second.png", "-background", "black", "+append",
                        "-gravity", "northwest", "-extent", "{}x{}".format(*self.host_screen), work / "desktop.png"],
                       check=True, timeout=60)
        # ImageMagick's display exits non-zero after setting the root window's
        # picture; the screenshots below show whether it took.
        self.host.display.run("display", "-window", "root", str(work / "desktop.png"), check=False, timeout=30)

    def monitor_picture(self, host_shot, index, size):
        w, h, x, y = MONITORS[index]
        return desktop.rgb(host_shot, crop=(x, y, w, h), size=size)

    def assert_shows(self, viewer, index, name):
        """The viewer's fitted picture matches host monitor `index`, downscaled,
        and is far from the other monitor's picture."""
        w, h = MONITORS[index][:2]
        size = (w // 8, h // 8)
        last = {}

        def matches():
            host, part, (wx, wy, ww, wh), _ = self.shots(viewer, name)
            x, y, fw, fh = desktop.fit_rect(ww, wh, 34, w, h)
            seen = desktop.rgb(part, crop=(wx + x, wy + y, fw, fh), size=size)
            last["chosen"] = desktop.mean_abs_diff(seen, self.monitor_picture(host, index, size))
            last["other"] = desktop.mean_abs_diff(seen, self.monitor_picture(host, 1 - index, size))
            return last["chosen"] < 12 and last["other"] > 40

        try:
            harness.wait_until(matches, 20, f"monitor {index + 1} in the viewer", step=0.5)
        except TimeoutError:
            self.fail(f"monitor {index + 1}: mean difference {last.get('chosen')} to it, "
                      f"{last.get('other')} to the other monitor")

    def test_monitor_menu_and_ctrl_alt_m_switch_the_picture(self):
        viewer = self.start_session()
        log = self.partner.log
        log.wait_for(r"^\[viewer\] host monitors: 2, showing 0$")
        self.assert_shows(viewer, 0, "first")

        # The strip's monitor button opens the menu: the first monitor is
        # checked, the second is one item down.
        _, _, _, window = self.shots(viewer, "strip")
        left, right = desktop.strip_buttons(window, 34)[1]
        display = self.partner.display
        before = set(display.find_windows(name=".*"))
        display.click(viewer, (left + right) // 2, 17)
        harness.wait_until(lambda: set(display.find_windows(name=".*")) - before, 10, "the monitor menu")
        time.sleep(0.3)
        for key in ("Down", "Down", "Return"):
            display.key(key)
        self.wait_picture_size(viewer, MONITORS[1][:2])
        log.wait_for(r"^\[viewer\] host monitors: 2, showing 1$")
        self.host.log.wait_for(r"^\[cap\] switching to monitor 1$")
        self.assert_shows(viewer, 1, "second")

        # Ctrl+Alt+M goes on to the next monitor, round to the first.
        display.run("xdotool", "mousemove", "--window", viewer, "300", "300")
        display.run("xdotool", "windowfocus", "--sync", viewer, check=False)
        display.key("ctrl+alt+m")
        self.wait_picture_size(viewer, MONITORS[0][:2])
        harness.wait_until(lambda: log.count(r"^\[viewer\] host monitors: 2, showing 0$") == 2, 10,
                           "the host showing its first monitor again")
        self.assert_shows(viewer, 0, "first-again")


if __name__ == "__main__":
    unittest.main()
