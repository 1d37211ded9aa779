"""File transfer between two desktops as a user does it: the viewer's files
window sends a whole tree to the host and fetches it back, every file arrives
byte for byte, hostile names stay inside the destination, a session without
file access refuses, and a transfer cut in the middle resumes."""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import session_test  # noqa: E402

BIG_MB = int(os.environ.get("MORVANTA_E2E_FILES_BIG_MB", "200"))

# The files window's layout (96-DPI pixels): list rows are 20 px high.
LOCAL_ROW_X, REMOTE_ROW_X, FIRST_ROW_Y, ROW_H = 150, 610, 81, 20
SEND, GET = (430, 196), (430, 236)
FILES_BOX = (30, 116)  # "Allow file transfer ..." in the incoming-connection prompt


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def pattern_bytes(size, seed):
    """Incompressible-looking content, fast to make."""
    block = hashlib.sha256(seed.encode()).digest() * 2048  # 64 KiB
    whole, rest = divmod(size, len(block))
    out = bytearray()
    for i in range(whole):
        out += bytes((b + i) & 0xFF for b in block[:64]) + block[64:]
    return bytes(out + block[:rest])


class FilesTest(unittest.TestCase):
    setUp = session_test.SessionTest.setUp
    tearDown = session_test.SessionTest.tearDown
    ask_host = session_test.SessionTest.ask_host
    prompt = session_test.SessionTest.prompt

    def start_session(self, allow_files=True):
        sessions = self.host.log.count(r"^\*\*\* BEING CONTROLLED")
        password = self.host.read_password()
        self.ask_host(password)
        prompt = self.prompt()
        if not allow_files:
            self.host.display.click(prompt, *FILES_BOX)
        self.host.display.click(prompt, *harness.PROMPT["accept"])
        self.host.log.wait_for(r"^\*\*\* BEING CONTROLLED", 30)
        harness.wait_until(lambda: self.host.log.count(r"^\*\*\* BEING CONTROLLED") > sessions, 30, "the session")
        self.viewer = self.partner.viewer_window()
        verified = self.host.log.count(r"^\[e2e\] files channel verified$")
        harness.wait_until(lambda: self.partner.log.count(r"^\[e2e\] files channel verified$") > sessions, 60,
                           "the viewer's files channel verified")
        harness.wait_until(lambda: self.host.log.count(r"^\[e2e\] files channel verified$") >= verified, 60,
                           "the host's files channel verified")

    def open_files_window(self):
        d = self.partner.display
        d.run("xdotool", "windowfocus", "--sync", self.viewer, check=False)
        d.key("ctrl+alt+f")
        self.files = d.wait_window(klass="KVXFiles")
        return self.files

    def row(self, pane, index, double=False):
        d = self.partner.display
        x = LOCAL_ROW_X if pane == "local" else REMOTE_ROW_X
        d.run("xdotool", "mousemove", "--window", self.files, str(x), str(FIRST_ROW_Y + ROW_H * index))
        if double:
            d.run("xdotool", "click", "--repeat", "2", "--delay", "80", "1")
        else:
            d.run("xdotool", "click", "1")

    def test_no_file_access_then_a_tree_each_way_arrives_whole(self):
        # A session whose user unchecked "Allow file transfer": every request is refused.
        self.start_session(allow_files=False)
        self.open_files_window()
        self.host.log.wait_for(r"^\[files\] request refused: no accepted session$", 20)
        self.partner.display.close_window(self.viewer)
        self.host.wait_status(r"^Ready - session with ")
        time.sleep(1)

        outbox = self.partner.home / "Desktop" / "Morvanta Remote"
        tree = outbox / "tree"
        big = pattern_bytes(BIG_MB * 1024 * 1024 + 12345, "big")
        files = {
            "big.bin": big,
            "empty.bin": b"",
            "a/b/c/deep.bin": pattern_bytes(3 * 1024 * 1024 + 1, "deep"),
            "Grüße 世界/ñandú.txt": "ñandú".encode() * 1000,
            # Names that are harmless here but hostile to a receiver that
            # trusted them: backslashes climbing out, a reserved character.
            "..\\..\\evil.txt": b"must stay inside",
            "what?.txt": b"question",
        }
        for rel, data in files.items():
            write(tree / rel, data)
        (tree / "emptydir").mkdir()
        os.symlink("/etc/hostname", tree / "link-to-file")
        os.symlink("/etc", tree / "link-to-dir")
        # What the host should hold for each sent file.
        landed = {"big.bin": "big.bin", "empty.bin": "empty.bin", "a/b/c/deep.bin": "a/b/c/deep.bin",
                  "Grüße 世界/ñandú.txt": "Grüße 世界/ñandú.txt", "..\\..\\evil.txt": "evil.txt",
                  "what?.txt": "what.txt"}

        self.start_session()
        self.open_files_window()
        self.row("local", 0)  # "tree", the only entry of the default folder
        self.partner.display.click(self.files, *SEND)
        inbox = self.host.home / "Desktop" / "Morvanta Remote"
        harness.wait_until(lambda: self.partner.log.count(r"^\[files\] sent tree/") == len(files), 30 + BIG_MB,
                           "every file sent")
        for rel, where in landed.items():
            self.assertEqual(harness.file_digest(inbox / "tree" / where), hashlib.sha256(files[rel]).hexdigest(), rel)
        self.assertTrue((inbox / "tree" / "emptydir").is_dir())
        self.assertFalse(os.path.lexists(inbox / "tree" / "link-to-file"))
        self.assertFalse(os.path.lexists(inbox / "tree" / "link-to-dir"))
        self.assertEqual(list(self.lab.workdir.rglob("evil.txt")), [inbox / "tree" / "evil.txt"])
        self.assertEqual(list(inbox.rglob("*.kvxpart")), [])
        self.host.log.wait_for(r"^\[files\] received tree/big\.bin -> .* \(sha256 ok\)$", 10)
        m = self.partner.log.search(r"^\[files\] sent tree/big\.bin \d+ bytes in ([\d.]+) s \(([\d.]+ [KMG]B)/s\)")
        print(f"\nfiles: {BIG_MB} MB sent in {m.group(1)} s ({m.group(2)}/s)")

        # Fetch the tree back with ← Get: Remote PC -> home -> Desktop -> Morvanta Remote -> tree.
        for index in (1, 0, 0):
            self.row("remote", index, double=True)
            time.sleep(1.5)
        self.row("remote", 0)
        sent_before = self.host.log.count(r"^\[files\] sent ")
        self.partner.display.click(self.files, *GET)
        harness.wait_until(lambda: self.host.log.count(r"^\[files\] sent ") - sent_before == len(files),
                           30 + BIG_MB, "every file fetched")
        # The viewer's default folder already holds "tree": each file gets its " (1)" name.
        for rel, where in landed.items():
            stem, dot, ext = where.rpartition(".")
            # Only names the viewer's tree already holds collide.
            renamed = f"{stem} (1).{ext}" if where == rel else where
            self.assertEqual(harness.file_digest(tree / renamed), hashlib.sha256(files[rel]).hexdigest(), renamed)
        self.assertEqual(list(outbox.rglob("*.kvxpart")), [])



class FilesResumeTest(unittest.TestCase):
    """The files connection through a TURN relay of its own, with a viewer that
    uses relays only: stopping that relay cuts the transfer for real."""

    tearDown_session = session_test.SessionTest.tearDown
    ask_host = session_test.SessionTest.ask_host
    prompt = session_test.SessionTest.prompt
    start_session = FilesTest.start_session

    def setUp(self):
        for tool in ("Xvfb", "xdotool", "xclip", "turnserver"):
            if not shutil.which(tool):
                self.fail(tool + " is not installed")
        self.lab = harness.Lab()
        self.turn_dir = self.lab.workdir / "files-turn"
        out = subprocess.run([str(harness.SOURCE_DIR / "scripts" / "turn-start"), str(self.turn_dir),
                              str(self.lab.server.secret_file)], check=True, capture_output=True, text=True).stdout
        m = re.search(r"turn (\S+) pid (\d+)", out)
        self.turn_addr, self.turn_pid = m.group(1), int(m.group(2))
        self.lab.server.stop()
        self.lab.server.extra_args = ["--files-turn", f"turn:{self.turn_addr}?transport=udp"]
        self.lab.server.start()
        self.host = self.lab.add_app("host")
        self.partner = self.lab.add_app("partner", extra_args=["--relay"])

    def tearDown(self):
        self.stop_turn()
        self.tearDown_session()

    def stop_turn(self):
        if self.turn_pid:
            subprocess.run([str(harness.SOURCE_DIR / "scripts" / "turn-stop"), str(self.turn_pid)])
            self.turn_pid = None
        if getattr(self, "turn_proc", None):
            self.turn_proc.wait(timeout=10)
            self.turn_proc = None

    def restart_turn(self):
        """The same relay again, on the same port."""
        proc = subprocess.Popen(["turnserver", "-c", str(self.turn_dir / "turnserver.conf")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                start_new_session=True)
        self.turn_pid = proc.pid
        self.turn_proc = proc

    def test_transfer_cut_in_the_middle_resumes(self):
        tree = self.partner.home / "Desktop" / "Morvanta Remote" / "tree"
        big = pattern_bytes(BIG_MB * 1024 * 1024 + 777, "resume")
        write(tree / "big.bin", big)
        self.start_session()
        self.partner.log.wait_for(r"^\[result\] FILES PATH = RELAY \(Morvanta TURN\)$", 10)
        FilesTest.open_files_window(self)
        FilesTest.row(self, "local", 0)
        self.partner.display.click(self.files, *SEND)
        self.host.log.wait_for(r"^\[files\] receiving tree/big\.bin ", 60)
        time.sleep(1.5)
        self.stop_turn()
        self.partner.log.wait_for(r"^\[fpc\] state [345]$", 60)
        self.restart_turn()
        self.partner.log.wait_for(r"^\[files\] reconnecting files connection$", 30)
        resumed = self.partner.log.wait_for(r"^\[files\] resuming tree/big\.bin at (\d+) / (\d+)$", 120)
        self.assertGreater(int(resumed.group(1)), 0)
        self.assertEqual(int(resumed.group(2)), len(big))
        self.partner.log.wait_for(r"^\[files\] sent tree/big\.bin \d+ bytes .* sha256 verified", 60 + BIG_MB)
        inbox = self.host.home / "Desktop" / "Morvanta Remote"
        self.assertEqual(harness.file_digest(inbox / "tree" / "big.bin"), hashlib.sha256(big).hexdigest())
        self.assertEqual(list(inbox.rglob("*.kvxpart")), [])


if __name__ == "__main__":
    unittest.main()
