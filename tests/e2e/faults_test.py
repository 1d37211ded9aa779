"""Faults in the middle of a live session, as users meet them: the server goes
away, the TURN relay of a relay-only session goes away, the viewer process or
the host app is killed. Each case checks what both sides show afterwards, that
nothing is left running or held down, and that the next session works.

The cases share one server, relay and pair of desktops (run them as one class);
each starts from two apps that are ready and have no session."""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from input_test import held_input  # noqa: E402

CODE = r"(\d{3} \d{3})"
PROMPT_NAME = "Morvanta Remote - incoming connection"


def grouped(peer_id):
    return f"{peer_id[:3]} {peer_id[3:6]} {peer_id[6:]}"


def children(pid):
    """Process ids whose parent is `pid`."""
    out = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # The command name in parentheses may hold spaces; the parent id follows it.
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            out.append(int(entry.name))
    return out


def threads_and_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def thread_names(pid):
    names = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
        except OSError:
            continue
        names[name] = names.get(name, 0) + 1
    return names


def alive(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


class FaultsTest(unittest.TestCase):
    lab = None
    failed = False
    turn_proc = None

    @classmethod
    def setUpClass(cls):
        for tool in ("Xvfb", "xdotool", "xclip", "turnserver"):
            if not shutil.which(tool):
                raise RuntimeError(tool + " is not installed")
        cls.lab = harness.Lab()
        cls.host = cls.lab.add_app("host")
        cls.partner = cls.lab.add_app("partner")
        cls.idle = None

    @classmethod
    def tearDownClass(cls):
        if cls.lab is None:
            return
        cls.lab.close()
        if cls.turn_proc:
            cls.turn_proc.wait(timeout=10)
        if cls.failed:
            print("kept in", cls.lab.workdir)
        else:
            shutil.rmtree(cls.lab.workdir, ignore_errors=True)

    def setUp(self):
        # A case that failed half-way, or that killed an app, leaves it to the next to mend.
        if self.lab.server.proc.poll() is not None:
            self.lab.server.start(self.lab.server.port)
        for app in (self.host, self.partner):
            if app.proc.poll() is not None:
                app.start()
        for pid in self.viewers():
            os.kill(pid, signal.SIGKILL)
        harness.wait_until(lambda: not self.viewers(), 10, "no viewer left from an earlier case")
        if not self.lab.server.turn_pid:
            self.restart_turn()
        self.measure_idle_host()

    def restart_turn(self):
        """The relay again, on the same port."""
        server = self.lab.server
        proc = subprocess.Popen(["turnserver", "-c", str(server.workdir / "turn" / "turnserver.conf")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                start_new_session=True)
        server.turn_pid = proc.pid
        type(self).turn_proc = proc  # stopped with the lab, reaped here
        time.sleep(1.0)

    def tearDown(self):
        result = self._outcome.result
        if any(test is self for test, _ in result.failures + result.errors):
            type(self).failed = True
            for log in [self.lab.server.log] + [app.log for app in self.lab.apps]:
                print(f"----- {log.path}\n" + "\n".join(log.text().splitlines()[-80:]))

    def viewers(self):
        return [pid for pid in children(self.partner.proc.pid) if alive(pid)]

    def restart_partner(self, extra_args):
        if self.partner.extra_args != extra_args:
            self.partner.stop()
            self.partner.extra_args = extra_args
            self.partner.start()

    def start_session(self, relay=False):
        """The partner connects with the host's password and the host's user
        accepts; returns (viewer window, viewer pid, password) once the picture shows."""
        for app in (self.host, self.partner):
            app.wait_status(r"^(Ready - |Password copied$)", 60)
        self.ended = self.host.log.count(r"^\[app\] incoming session ended;")
        verified = self.host.log.count(r"\[e2e\] peer verified")
        paths = self.host.log.count(r"^\[result\] PATH = ")
        password = self.host.read_password()
        self.partner.connect_to(grouped(self.host.id), password)
        prompt = self.host.display.wait_window(name=PROMPT_NAME, timeout=30)
        self.host.display.click(prompt, *harness.PROMPT["accept"])
        viewer = self.partner.viewer_window()
        harness.wait_until(lambda: " | code " in self.partner.display.window_name(viewer), 40, "the verified session")
        harness.wait_until(lambda: self.host.log.count(r"\[e2e\] peer verified") > verified, 20, "the host verified")
        harness.wait_until(lambda: self.host.log.count(r"^\[result\] PATH = ") > paths, 20, "the path")
        path = re.findall(r"^\[result\] PATH = (.*)$", self.host.log.text(), re.MULTILINE)[-1]
        self.assertEqual(path.startswith("RELAY"), relay, path)
        self.host.wait_status(r"^Being controlled by " + grouped(self.partner.id) +
                              r" - (DIRECT|RELAY) - [1-9]\d* fps$")
        pids = self.viewers()
        self.assertEqual(len(pids), 1)
        return viewer, pids[0], password

    def assert_host_session_ended(self, password, timeout=30, online=True):
        """The host has ended the session (and says so when it is online), has
        no banner, holds nothing and has a new password."""
        harness.wait_until(lambda: self.host.log.count(r"^\[app\] incoming session ended;") > self.ended, timeout,
                           "the host to end the session")
        if online:
            self.host.wait_status(r"^Ready - session with " + grouped(self.partner.id) + " ended$", 5)
            self.assert_host_back_to_idle()
        harness.wait_until(lambda: not self.host.display.find_windows(klass="KVXBanner"), 10, "the banner to go")
        self.assertEqual(held_input(self.host.display), (set(), 0), "nothing held on the host")
        self.assertNotEqual(self.host.read_password(), password)

    def measure_idle_host(self):
        """What the host has after a session closed by its viewer. The first
        session of a host process also starts the peer library's lasting
        threads, so a new host process is measured after a plain session."""
        pid = self.host.proc.pid
        if self.idle is not None and self.idle[0] == pid:
            return
        viewer, viewer_pid, _ = self.start_session(relay=bool(self.partner.extra_args))
        self.partner.display.close_window(viewer)
        self.wait_viewer_gone(viewer_pid)
        harness.wait_until(lambda: self.host.log.count(r"^\[app\] incoming session ended;") > self.ended, 30,
                           "the host to end the plain session")
        time.sleep(1.0)
        type(self).idle = (pid, threads_and_descriptors(pid))

    def assert_host_back_to_idle(self):
        """The session's threads and descriptors (connection, stream, teardown) are gone."""
        pid = self.host.proc.pid
        try:
            harness.wait_until(lambda: threads_and_descriptors(pid) == self.idle[1], 10,
                               f"the host's threads and descriptors back to {self.idle[1]}")
        except TimeoutError:
            subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 12"], timeout=60,
                           stdout=open(self.lab.workdir / "host-threads.txt", "w"), stderr=subprocess.STDOUT)
            self.fail(f"the host has {threads_and_descriptors(pid)} threads and descriptors, "
                      f"{self.idle[1]} when idle; threads {thread_names(pid)}")

    def wait_viewer_gone(self, pid, timeout=30):
        harness.wait_until(lambda: not alive(pid), timeout, "the viewer process to end")
        harness.wait_until(lambda: not self.partner.display.find_windows(klass="KVXViewer"), 10,
                           "the viewer window to go")

    def test_server_stopped_mid_session_ends_it_cleanly_and_both_apps_come_back(self):
        self.restart_partner([])
        _, viewer_pid, password = self.start_session()
        self.lab.server.stop()

        # Without its server the host cannot be reached or told anything: it
        # ends the session, and the viewer goes with it.
        self.assert_host_session_ended(password, online=False)
        self.wait_viewer_gone(viewer_pid)
        self.partner.log.wait_for(r"\[app\] outgoing session to " + self.host.id + r" closed \(exit \d+,")
        for app in (self.host, self.partner):
            app.wait_status(r"^Offline - retrying in \d+ s$")

        self.lab.server.start(self.lab.server.port)
        for app in (self.host, self.partner):
            app.wait_status(r"^Ready - waiting for connections \(ID " + grouped(app.id) + r"\)$", 30)
        self.assert_host_back_to_idle()
        viewer, viewer_pid, password = self.start_session()
        self.partner.display.close_window(viewer)
        self.wait_viewer_gone(viewer_pid)
        self.partner.wait_status(r"^Ready - outgoing session closed$")
        self.assert_host_session_ended(password)

    def test_relay_stopped_mid_relay_only_session_ends_it_and_the_next_session_works(self):
        self.restart_partner(["--relay"])
        _, viewer_pid, password = self.start_session(relay=True)
        server = self.lab.server
        subprocess.run([str(harness.SOURCE_DIR / "scripts" / "turn-stop"), str(server.turn_pid)], check=True)
        server.turn_pid = None
        stopped = time.monotonic()

        self.assert_host_session_ended(password, timeout=60)
        self.wait_viewer_gone(viewer_pid, timeout=30)
        ended = time.monotonic() - stopped
        print(f"relay stopped: session ended on both sides after {ended:.1f} s")
        # The connection went from connected to disconnected: a closed session.
        self.partner.log.wait_for(r"\[app\] outgoing session to " + self.host.id + r" closed \(exit 0,")
        self.partner.wait_status(r"^Ready - outgoing session closed$")
        self.assertEqual(self.viewers(), [])

        # The relay again, on the same port: the next session goes through it.
        self.restart_turn()
        viewer, viewer_pid, password = self.start_session(relay=True)
        self.partner.display.close_window(viewer)
        self.wait_viewer_gone(viewer_pid)
        self.partner.wait_status(r"^Ready - outgoing session closed$")
        self.assert_host_session_ended(password)

    def test_viewer_killed_while_holding_keys_ends_the_session_on_the_host(self):
        self.restart_partner([])
        viewer, viewer_pid, password = self.start_session()
        host, partner = self.host.display, self.partner.display
        shift = 50  # left Shift's X keycode
        partner.run("xdotool", "windowfocus", "--sync", viewer)
        partner.run("xdotool", "mousemove", "--window", viewer, "640", "400")
        partner.run("xdotool", "keydown", "shift")
        partner.run("xdotool", "mousedown", "1")
        try:
            harness.wait_until(lambda: shift in held_input(host)[0] and held_input(host)[1] & 0x100, 10,
                               "Shift and the left button held on the host")
            os.kill(viewer_pid, signal.SIGKILL)
            self.assert_host_session_ended(password)
        finally:
            partner.run("xdotool", "mouseup", "1", check=False)
            partner.run("xdotool", "keyup", "shift", check=False)
        self.partner.log.wait_for(r"\[app\] outgoing session to " + self.host.id + r" closed \(exit 137,")
        self.partner.wait_status(r"^Ready - outgoing session failed: ")

    def test_host_app_killed_mid_session_ends_the_viewer(self):
        self.restart_partner([])
        _, viewer_pid, _ = self.start_session()
        self.host.proc.kill()
        self.host.proc.wait()
        self.wait_viewer_gone(viewer_pid)
        self.partner.log.wait_for(r"\[app\] outgoing session to " + self.host.id + r" closed \(exit 0,")
        self.partner.wait_status(r"^Ready - outgoing session closed$")
        # The host's user starts the app again: it is reachable under its ID.
        self.host.start()
        self.host.wait_status(r"^Ready - waiting for connections \(ID " + grouped(self.host.id) + r"\)$")


if __name__ == "__main__":
    unittest.main()
