"""A small scripted desktop for a host display (a terminal with scrolling text
and a window that moves about), and picture helpers that compare what the
viewer shows with the host's screen. Pictures are read through ImageMagick."""

import re
import subprocess
import threading
import time
from pathlib import Path


class ScriptedDesktop:
    """xterm printing lines at the top left, xlogo wandering over the screen.
    pause() stops both so the screen becomes idle; resume() starts them again."""

    def __init__(self, display, workdir, width, height):
        self.display = display
        self.width, self.height = width, height
        self.pause_file = Path(workdir) / f"desktop-pause-{display.name.strip(':')}"
        self.pause_file.unlink(missing_ok=True)
        env = dict(display.env_all())
        script = (f"i=0; while :; do if [ ! -e '{self.pause_file}' ]; then "
                  "echo \"line $i: the quick brown fox jumps over the lazy dog $(date +%T.%N)\"; i=$((i+1)); fi; "
                  "sleep 0.04; done")
        self.term = subprocess.Popen(
            ["xterm", "-geometry", "90x30+0+0", "-fa", "Monospace", "-fs", "10", "-bg", "black", "-fg", "gray90",
             "-e", "sh", "-c", script], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.logo = subprocess.Popen(["xlogo", "-geometry", "200x200+400+300"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.logo_window = display.wait_window(name="xlogo", timeout=15)
        display.wait_window(klass="XTerm", timeout=15)
        self.running = threading.Event()
        self.running.set()
        self.stopping = False
        self.mover = threading.Thread(target=self._move, daemon=True)
        self.mover.start()

    def _move(self):
        x, y, dx, dy = 400, 300, 4, 3
        while not self.stopping:
            if self.running.is_set():
                x += dx
                y += dy
                if x < 0 or x > self.width - 200:
                    dx = -dx
                if y < 0 or y > self.height - 200:
                    dy = -dy
                self.display.run("xdotool", "windowmove", self.logo_window, str(x), str(y), check=False)
            time.sleep(1 / 30)

    def pause(self):
        self.running.clear()
        self.pause_file.touch()
        time.sleep(0.3)

    def resume(self):
        self.pause_file.unlink(missing_ok=True)
        self.running.set()

    def stop(self):
        self.stopping = True
        self.mover.join(timeout=2)
        for p in (self.term, self.logo):
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()


def window_geometry(display, window):
    out = display.run("xdotool", "getwindowgeometry", window)
    x, y = map(int, re.search(r"Position: (-?\d+),(-?\d+)", out).groups())
    w, h = map(int, re.search(r"Geometry: (\d+)x(\d+)", out).groups())
    return x, y, w, h


def grab(display, path):
    """The whole screen of `display` as a PNG at `path`."""
    display.screenshot(path)
    return Path(path)


def rgb(path, crop=None, size=None):
    """Raw RGB bytes of a picture file, cropped to (x, y, w, h) and resized to
    (w, h) with ImageMagick's default filter. Returns (w, h, bytes)."""
    args = ["convert", str(path)]
    if crop:
        x, y, w, h = crop
        args += ["-crop", f"{w}x{h}+{x}+{y}", "+repage"]
    if size:
        args += ["-resize", f"{size[0]}x{size[1]}!"]
    args += ["-depth", "8", "ppm:-"]
    data = subprocess.run(args, capture_output=True, check=True, timeout=60).stdout
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
    w, h = int(m.group(1)), int(m.group(2))
    return w, h, data[m.end():]


def pixel(picture, x, y):
    w, _, data = picture
    i = (y * w + x) * 3
    return tuple(data[i:i + 3])


def mean_abs_diff(a, b):
    assert a[0] == b[0] and a[1] == b[1], (a[:2], b[:2])
    da, db = a[2], b[2]
    return sum(abs(p - q) for p, q in zip(da, db)) / len(da)


STRIP_DARK = (32, 32, 36)


def strip_height(window_picture):
    """Rows of the strip at the top of a viewer window picture (its left margin
    is plain strip colour)."""
    _, h, _ = window_picture
    y = 0
    while y < h and pixel(window_picture, 2, y) == STRIP_DARK:
        y += 1
    return y


def strip_buttons(window_picture, strip):
    """(left, right) of each button along the middle row of the strip."""
    w = window_picture[0]
    row = strip // 2
    buttons, start = [], None
    for x in range(w):
        inside = pixel(window_picture, x, row) != STRIP_DARK
        if inside and start is None:
            start = x
        elif not inside and start is not None:
            buttons.append((start, x - 1))
            start = None
    return buttons


def fit_rect(client_w, client_h, strip, w, h):
    """Where the viewer draws a w × h picture in fit mode."""
    area = client_h - strip
    scale = min(area / h, client_w / w)
    dw, dh = max(1, int(w * scale)), max(1, int(h * scale))
    return (client_w - dw) // 2, strip + (area - dh) // 2, dw, dh


def actual_rect(client_w, client_h, strip, w, h):
    area = client_h - strip
    return (client_w - w) // 2, strip + (area - h) // 2, w, h
