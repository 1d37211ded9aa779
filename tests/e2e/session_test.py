"""A user's view of whole sessions: two desktops, each with an app, one server
with its TURN relay, the GUI driven with xdotool as a person would."""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

CODE = r"(\d{3} \d{3})"


def grouped(peer_id):
    return f"{peer_id[:3]} {peer_id[3:6]} {peer_id[6:]}"


class SessionTest(unittest.TestCase):
    def setUp(self):
        # scripts/install-deps installs them; without them this is a broken
        # setup, which must not pass as a skip.
        for tool in ("Xvfb", "xdotool", "xclip"):
            if not shutil.which(tool):
                self.fail(tool + " is not installed")
        self.lab = harness.Lab()
        self.host = self.lab.add_app("host")
        self.partner = self.lab.add_app("partner")

    def tearDown(self):
        if not hasattr(self, "lab"):
            return
        result = self._outcome.result
        failed = any(test is self for test, _ in result.failures + result.errors)
        self.lab.close()
        if failed:
            for log in [self.lab.server.log] + [app.log for app in self.lab.apps]:
                print(f"----- {log.path}\n" + "\n".join(log.text().splitlines()[-60:]))
        else:
            shutil.rmtree(self.lab.workdir, ignore_errors=True)

    def ask_host(self, password):
        self.partner.connect_to(grouped(self.host.id), password)

    def prompt(self, timeout=30):
        return self.host.display.wait_window(name="Morvanta Remote - incoming connection", timeout=timeout)

    def test_verified_session_then_the_viewer_closes(self):
        password = self.host.read_password()
        self.assertRegex(password, r"^[a-z2-9]{4}-[a-z2-9]{4}-[a-z2-9]{4}$")
        self.assertEqual(self.host.read_id(), self.host.id)
        self.ask_host(password.upper().replace("-", " "))
        self.partner.wait_status(r"^Outgoing to " + grouped(self.host.id) + ": ")
        self.host.display.click(self.prompt(), *harness.PROMPT["accept"])

        viewer = self.partner.viewer_window()
        # The code shows as soon as the password proof is made; "verifying..." goes with the verification.
        title = harness.wait_until(
            lambda: re.search(r" \| code " + CODE + r"$", self.partner.display.window_name(viewer)), 40,
            "the safety code in the viewer's title, verified")
        code = title.group(1)
        self.assertNotIn("verifying", self.partner.display.window_name(viewer))
        host_verified = self.host.log.wait_for(r"\[e2e\] peer verified \(password \+ DTLS fingerprints match\), "
                                               r"safety code " + CODE)
        self.assertEqual(host_verified.group(1), code)
        self.host.log.wait_for(r"^\[result\] PATH = (RELAY \(Morvanta TURN\)|DIRECT \(P2P\))$")
        self.partner.wait_status(r": verified - code " + code + "$")
        self.host.wait_status(r"^Being controlled by " + grouped(self.partner.id) + r" - (DIRECT|RELAY) - \d+ fps$")
        # The host streams its screen: capture, conversion and encoder started,
        # frames sent and counted, the monitor list at the viewer.
        self.host.log.wait_for(r"^\[cap\] capturing monitor 0$")
        self.host.log.wait_for(r"^\[cap\] \d+x\d+ -> \d+x\d+ NV12 via CPU \(libyuv\)$")
        self.host.log.wait_for(r"^\[enc\] using OpenH264 \(software\) \d+x\d+ @60fps 8000kbps$")
        self.host.log.wait_for(r"^\[host\] [1-9]\d* fps, \d+ kbps, target \d+ kbps, ")
        self.partner.log.wait_for(r"^\[viewer\] host monitors: 1, showing 0$")
        self.host.wait_status(r" - [1-9]\d* fps$")

        self.partner.display.close_window(viewer)
        self.partner.wait_status(r"^Ready - outgoing session closed$")
        self.partner.log.wait_for(r"\[app\] outgoing session to " + self.host.id + r" closed \(exit 0,")
        self.host.wait_status(r"^Ready - session with " + grouped(self.partner.id) + " ended$")
        self.host.log.wait_for(r"\[app\] password rotated \(session ended\)")
        self.assertNotEqual(self.host.read_password(), password)

    def test_three_wrong_passwords_rotate_the_password(self):
        password = self.host.read_password()
        for attempt in range(1, 4):
            self.ask_host("wrong-pass-word")
            self.host.log.wait_for(r"\[app\] wrong password from " + self.partner.id + rf" \({attempt}\)")
            self.partner.wait_status(r"^Ready - outgoing session failed: ")
            self.assertTrue(self.host.display.find_windows(klass="KVXNotice"))
        self.host.log.wait_for(r"\[app\] password rotated \(3 wrong passwords\)")
        self.host.wait_status(r"^Rejected a wrong password from " + grouped(self.partner.id))
        self.assertNotEqual(self.host.read_password(), password)

    def test_denied_and_unanswered_prompts_reject(self):
        password = self.host.read_password()
        self.ask_host(password)
        self.host.display.click(self.prompt(), *harness.PROMPT["deny"])
        self.host.wait_status(r"^Denied connection from " + grouped(self.partner.id) + "$")
        self.partner.wait_status(r"^Ready - outgoing session failed: \S")
        denied = self.partner.status()

        self.ask_host(password)
        self.partner.wait_status(r"^Outgoing to ")
        self.prompt()
        started = time.monotonic()
        harness.wait_until(lambda: self.host.log.count(r"^Denied " + self.partner.id + r"\.$") == 2, 45,
                           "the unanswered prompt to be denied")
        self.assertGreater(time.monotonic() - started, 25)
        self.assertFalse(self.host.display.find_windows(name="Morvanta Remote - incoming connection"))
        self.partner.wait_status(r"^Ready - outgoing session failed: \S")
        self.assertEqual(self.partner.status(), denied)

    def test_partner_leaving_closes_the_prompt(self):
        self.ask_host(self.host.read_password())
        self.prompt()
        viewer = self.partner.viewer_window()
        self.partner.display.close_window(viewer)
        self.host.wait_status(r"^Partner left before the request was answered$")
        harness.wait_until(lambda: not self.host.display.find_windows(name="Morvanta Remote - incoming connection"),
                           10, "the prompt to close")
        self.assertEqual(self.host.log.count(r"\*\*\* BEING CONTROLLED"), 0)

    def test_server_going_away_ends_the_session_and_the_app_reconnects(self):
        self.ask_host(self.host.read_password())
        self.host.display.click(self.prompt(), *harness.PROMPT["accept"])
        self.host.log.wait_for(r"\[e2e\] peer verified", 40)

        self.lab.server.stop()
        self.host.wait_status(r"^Ready - session with .* ended$|^Offline - retrying in \d+ s$")
        first = self.host.wait_status(r"^Offline - retrying in (\d+) s$").group(1)
        later = self.host.wait_status(r"^Offline - retrying in (?!" + first + r" s)(\d+) s$", 10).group(1)
        self.assertLess(int(later), int(first) + 1)
        # The partner passes through this status on its way to "Offline", so
        # its log is read rather than the status shown now.
        self.partner.log.wait_for(r"\[app\] status: Ready - outgoing session (closed|failed: .*)$")

        self.lab.server.start(self.lab.server.port)
        self.host.wait_status(r"^Ready - waiting for connections \(ID " + grouped(self.host.id) + r"\)$", 60)

    def test_second_start_hands_over_to_the_first(self):
        exe = harness.build_dir() / "src" / "main" / "morvanta-remote"
        r = subprocess.run([str(exe)], env=self.host.env(), capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("(app)", r.stdout)
        self.assertIsNone(self.host.proc.poll())


if __name__ == "__main__":
    unittest.main()
