"""Self-update as a user sees it: a local morvanta-server --www publishes the
same executable as version 0.7.5 (signed); an app that hosts a session waits,
installs right after the session, restarts with --updated under its old ID;
the restarted app then rejects a tampered download; an app that trusts
another key refuses the manifest. One long scenario, because every app
checks only 20 s after its window appears."""

import os
import shutil
import stat
import subprocess
import tempfile
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

PUBLISH = harness.SOURCE_DIR / "scripts" / "publish-update"


def grouped(peer_id):
    return f"{peer_id[:3]} {peer_id[3:6]} {peer_id[6:]}"


def processes_running(exe):
    """(pid, arguments) of the processes started from `exe`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            args = (entry / "cmdline").read_bytes().split(b"\0")[:-1]
        except OSError:
            continue
        if args and args[0] == str(exe).encode():
            found.append((int(entry.name), [a.decode(errors="replace") for a in args[1:]]))
    return found


def private_temp_dir(workdir, name):
    """A TMPDIR for one app, on another file system than its executable when
    one is at hand (the download then has to be copied into place)."""
    shm = Path("/dev/shm")
    if shm.is_dir() and os.access(shm, os.W_OK) and os.stat(shm).st_dev != os.stat(workdir).st_dev:
        d = Path(tempfile.mkdtemp(prefix=f"morvanta-{name}-", dir=shm))
    else:
        d = workdir / f"{name}-tmp"
        d.mkdir()
    return d


class UpdateTest(unittest.TestCase):
    def setUp(self):
        for tool in ("Xvfb", "xdotool", "xclip", "openssl"):
            if not shutil.which(tool):
                self.skipTest(tool + " is not installed")
        self.lab = harness.Lab(www=True)
        self.temp_dirs = []
        self.restarted = []

    def tearDown(self):
        for pid, _ in self.restarted:
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass
        result = self._outcome.result
        failed = any(test is self for test, _ in result.failures + result.errors)
        self.lab.close()
        for d in self.temp_dirs:
            shutil.rmtree(d, ignore_errors=True)
        if failed:
            for log in [self.lab.server.log] + [app.log for app in self.lab.apps]:
                print(f"----- {log.path}\n" + "\n".join(log.text().splitlines()[-80:]))
        else:
            shutil.rmtree(self.lab.workdir, ignore_errors=True)

    def new_key(self, name):
        path = self.lab.workdir / name
        subprocess.run([str(PUBLISH), "--new-key", str(path)], check=True, stdout=subprocess.DEVNULL)
        return path, Path(str(path) + ".pub").read_text().strip()

    def install_copy(self, name, mode):
        """The program as a user installed it: a copy in a folder of its own."""
        folder = self.lab.workdir / f"{name}-install"
        folder.mkdir()
        exe = folder / "morvanta-remote"
        shutil.copyfile(harness.build_dir() / "src" / "main" / "morvanta-remote", exe)
        os.chmod(exe, mode)
        return exe

    def updating_app(self, name, public_key, mode=0o755, args=()):
        exe = self.install_copy(name, mode)
        tmp = private_temp_dir(self.lab.workdir, name)
        self.temp_dirs.append(tmp)
        env = {"MORVANTA_UPDATE_BASE": self.lab.server.https_url(), "MORVANTA_UPDATE_KEY": public_key,
               "TMPDIR": str(tmp)}
        return self.lab.add_app(name, args, exe=exe, extra_env=env), exe, tmp / f"MorvantaRemote-{os.getuid()}"

    def test_installs_after_the_session_restarts_under_its_id_then_rejects_a_tampered_file(self):
        key, public = self.new_key("update.key")
        _, other_public = self.new_key("other.key")
        published = self.lab.www / "tools" / "remote" / "MorvantaRemote-0.7.5"
        subprocess.run([str(PUBLISH), str(harness.build_dir() / "src" / "main" / "morvanta-remote"), "0.7.5",
                        str(self.lab.www), "--key", str(key), "--base", self.lab.server.https_url()],
                       check=True, stdout=subprocess.DEVNULL)
        original = published.read_bytes()

        partner = self.lab.add_app("partner")
        stranger, stranger_exe, stranger_downloads = self.updating_app("stranger", other_public)
        host, exe, downloads = self.updating_app("host", public, mode=0o750, args=["--dark"])
        # The host's check comes 20 s after its window: the session starts before.
        partner.connect_to(grouped(host.id), host.read_password())
        prompt = host.display.wait_window(name="Morvanta Remote - incoming connection", timeout=30)
        host.display.click(prompt, *harness.PROMPT["accept"])
        host.log.wait_for(r"\[e2e\] peer verified", 40)

        host.log.wait_for(r"^\[update\] 0\.7\.5 available, downloading$", 40)
        host.log.wait_for(r"^\[update\] 0\.7\.5 verified, restarting when idle$", 30)
        host.log.wait_for(r"^\[app\] status: Update 0\.7\.5 ready - installs after this session$", 5)
        time.sleep(3)  # the session goes on: nothing is installed yet
        self.assertIsNone(host.log.search(r"restarting into"))
        self.assertIsNone(host.proc.poll())
        self.assertFalse(Path(str(exe) + ".old").exists())

        # The app that trusts another key refused the same manifest and kept nothing.
        stranger.log.wait_for(r"^\[update\] manifest invalid$", 30)
        self.assertIsNone(stranger.log.search(r"0\.7\.5 available"))
        self.assertFalse(stranger_downloads.exists() and any(stranger_downloads.iterdir()))

        partner.display.close_window(partner.viewer_window())
        host.wait_status(r"^Ready - session with " + grouped(partner.id) + " ended$", 20)
        ended = time.monotonic()
        host.log.wait_for(r"^\[update\] restarting into 0\.7\.5$", 10)
        install_delay = time.monotonic() - ended
        print(f"\ninstall followed the session's end after {install_delay:.2f} s (polled every 0.1 s)")
        self.assertLess(install_delay, 5)
        self.assertEqual(host.proc.wait(timeout=20), 0)

        # The new process: started with --updated, same ID, .old gone, the
        # published file in place with the installed file's mode.
        self.restarted = harness.wait_until(lambda: processes_running(exe), 10, "the restarted app")
        self.assertEqual(self.restarted[0][1], ["--updated", "--dark"])
        harness.wait_until(lambda: host.log.count(r"^Morvanta Remote 0\.7\.4 \(app\)$") == 2, 20, "the new banner")
        harness.wait_until(lambda: host.log.count(r"^\[app\] ID " + host.id + " ") == 2, 20, "the same ID")
        harness.wait_until(lambda: host.log.count(r"^\[app\] status: Ready - waiting for connections") == 2, 30,
                           "the restarted app to be ready")
        harness.wait_until(lambda: not Path(str(exe) + ".old").exists(), 35, "the .old file to be removed")
        self.assertEqual(exe.read_bytes(), original)
        self.assertEqual(stat.S_IMODE(os.stat(exe).st_mode), 0o750)
        self.assertEqual(list(downloads.iterdir()), [])

        # Its own first check finds the same version with a tampered file.
        data = bytearray(original)
        data[len(data) // 2] ^= 0x55
        published.write_bytes(bytes(data))
        host.log.wait_for(r"^\[app\] status: Update 0\.7\.5 rejected: SHA-256 mismatch$", 45)
        self.assertEqual(host.log.count(r"^\[update\] Update 0\.7\.5 rejected: SHA-256 mismatch$"), 1)
        self.assertEqual(list(downloads.iterdir()), [])
        self.assertEqual(exe.read_bytes(), original)
        self.assertEqual(host.log.count(r"restarting into"), 1)
        self.assertEqual(len(processes_running(exe)), 1)


if __name__ == "__main__":
    unittest.main()
