"""Clipboard sync between two desktops, as a user sees it: text and pictures
copied with another program (xclip) on one desktop appear on the other one's
clipboard during a verified session, nothing comes back, and nothing crosses
outside a session or while the viewer's sync is off."""

import os
import struct
import subprocess
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import session_test  # noqa: E402


def copy(display, data, target=None):
    """Puts `data` on the display's CLIPBOARD the way another program does."""
    args = ["xclip", "-selection", "clipboard", "-i"]
    if target:
        args += ["-t", target]
    # xclip stays in the background serving the selection; it must not hold our pipes.
    p = subprocess.Popen(args, env=dict(os.environ, DISPLAY=display.name), stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p.communicate(data, timeout=10)


def paste(display, target=None):
    args = ["xclip", "-selection", "clipboard", "-o"]
    if target:
        args += ["-t", target]
    r = subprocess.run(args, env=dict(os.environ, DISPLAY=display.name), capture_output=True, timeout=20)
    return r.stdout if r.returncode == 0 else None


def png(width, height, pixel):
    """A PNG of 8-bit RGB pixels; pixel(x, y) -> (r, g, b)."""
    rows = b"".join(b"\0" + bytes(c for x in range(width) for c in pixel(x, y)) for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def png_pixels(data):
    """(width, height, [(r, g, b, a), ...]) of an 8-bit RGB or RGBA PNG without interlacing."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, (depth, colour, interlace)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    prev = bytearray(stride)
    out = []
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 0xFF
            elif f == 2:
                line[i] = (line[i] + b) & 0xFF
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        prev = line
        for x in range(width):
            px = line[x * bpp:(x + 1) * bpp]
            out.append((px[0], px[1], px[2], px[3] if bpp == 4 else 255))
    return width, height, out


def picture(x, y):
    return ((x * 7) & 0xFF, (y * 13) & 0xFF, (x ^ y) & 0xFF)


class ClipboardTest(unittest.TestCase):
    """Host and partner as in the session tests; the partner's viewer is the other side."""

    setUp = session_test.SessionTest.setUp
    tearDown = session_test.SessionTest.tearDown
    ask_host = session_test.SessionTest.ask_host
    prompt = session_test.SessionTest.prompt

    def start_session(self):
        password = self.host.read_password()
        self.ask_host(password)
        self.host.display.click(self.prompt(), *harness.PROMPT["accept"])
        self.viewer = self.partner.viewer_window()
        self.host.log.wait_for(r"\[e2e\] peer verified", 40)
        self.partner.log.wait_for(r"\[e2e\] peer verified", 40)
        self.host.log.wait_for(r"\[clip\] channel open", 20)
        self.partner.log.wait_for(r"\[clip\] channel open", 20)

    def cross(self, source, target, data, target_type=None, expect=None):
        """Copies on `source`'s display and waits until `target`'s clipboard holds it."""
        copy(source.display, data, target_type)
        want = data if expect is None else expect
        return harness.wait_until(lambda: paste(target.display, target_type) == want or None, 20,
                                  f"{want[:40]!r} on {target.display.name}")

    def toggle_viewer_sync(self):
        """The viewer's window menu (a right click on its strip), third item: "Clipboard sync on/off"."""
        display = self.partner.display
        display.run("xdotool", "mousemove", "--window", self.viewer, "4", "12")
        display.run("xdotool", "click", "3")
        time.sleep(0.5)
        for _ in range(3):
            display.key("Down")
        display.key("Return")

    def test_sync_off_in_the_viewer_stops_both_directions(self):
        self.start_session()
        self.cross(self.host, self.partner, b"while on")
        self.toggle_viewer_sync()
        self.partner.log.wait_for(r"^\[viewer\] clipboard sync OFF$")
        time.sleep(1)  # the "off" reaches the host
        copy(self.host.display, b"copied on the host while off")
        copy(self.partner.display, b"copied in the viewer while off")
        time.sleep(2)
        self.assertEqual(self.host.log.count(r"^\[clip\] sending "), 1, self.host.log.text())
        self.assertEqual(self.partner.log.count(r"^\[clip\] sending "), 0, self.partner.log.text())
        self.assertEqual(paste(self.host.display), b"copied on the host while off")
        self.assertEqual(paste(self.partner.display), b"copied in the viewer while off")

        self.toggle_viewer_sync()
        self.partner.log.wait_for(r"^\[viewer\] clipboard sync ON$")
        time.sleep(1)
        self.cross(self.host, self.partner, b"on again")

    def test_text_crosses_both_ways_without_echo(self):
        self.start_session()
        text = "Grüße aus Zürich – 世界 🙂\nzweite Zeile".encode()
        self.cross(self.host, self.partner, text)
        self.partner.log.wait_for(rf"^\[clip\] applied remote text {len(text)} bytes$")
        self.assertEqual(self.host.log.count(rf"^\[clip\] sending text {len(text)} bytes$"), 1)

        back = "zurück ↩".encode()
        self.cross(self.partner, self.host, back)
        self.host.log.wait_for(rf"^\[clip\] applied remote text {len(back)} bytes$")

        # An empty text is content too.
        self.cross(self.host, self.partner, b"")
        self.partner.log.wait_for(r"^\[clip\] applied remote text 0 bytes$")

        time.sleep(2)
        # Each side sent only what was copied on it: nothing applied went back.
        self.assertEqual(self.host.log.count(r"^\[clip\] sending "), 2, self.host.log.text())
        self.assertEqual(self.partner.log.count(r"^\[clip\] sending "), 1, self.partner.log.text())
        # Copying the same text again on the host sends nothing new.
        copy(self.host.display, b"")
        time.sleep(1.5)
        self.assertEqual(self.host.log.count(r"^\[clip\] sending "), 2)

    def test_picture_crosses_both_ways_with_the_same_pixels(self):
        self.start_session()
        image = png(61, 37, picture)
        want = png_pixels(image)
        copy(self.host.display, image, "image/png")
        got = harness.wait_until(lambda: paste(self.partner.display, "image/png"), 20, "a picture on the viewer")
        self.assertEqual(png_pixels(got), want)
        self.partner.log.wait_for(rf"^\[clip\] applied remote image {40 + 61 * 37 * 4} bytes$")

        other = png(20, 30, lambda x, y: (255 - x, y * 8, 128))
        copy(self.partner.display, other, "image/png")
        self.host.log.wait_for(rf"^\[clip\] applied remote image {40 + 20 * 30 * 4} bytes$")
        got = paste(self.host.display, "image/png")
        self.assertEqual(png_pixels(got), png_pixels(other))
        time.sleep(1.5)
        self.assertEqual(self.host.log.count(r"^\[clip\] sending image"), 1)
        self.assertEqual(self.partner.log.count(r"^\[clip\] sending image"), 1)

    def test_picture_above_16_mib_is_not_synced(self):
        self.start_session()
        copy(self.host.display, png(2100, 2100, lambda x, y: (x & 0xFF, y & 0xFF, 0)), "image/png")
        self.host.log.wait_for(r"^\[clip\] image too large \(17640040 bytes\), not synced$")
        time.sleep(1)
        self.assertEqual(self.host.log.count(r"^\[clip\] sending"), 0)
        self.assertEqual(self.partner.log.count(r"^\[clip\] applied"), 0)

    def test_nothing_crosses_outside_a_session(self):
        # The password copied to read it was a clipboard change before any session.
        self.host.read_password()
        copy(self.host.display, b"before any session")
        copy(self.partner.display, b"also before")
        time.sleep(1.5)
        self.start_session()
        self.cross(self.host, self.partner, b"during the session")
        self.partner.display.close_window(self.viewer)
        self.host.wait_status(r"^Ready - session with ")
        copy(self.host.display, b"after the session")
        time.sleep(1.5)
        # Only what was copied during the session crossed.
        self.assertEqual(self.host.log.count(r"^\[clip\] sending "), 1, self.host.log.text())
        self.assertEqual(self.partner.log.count(r"^\[clip\] (sending|applied) "), 1, self.partner.log.text())


if __name__ == "__main__":
    unittest.main()
