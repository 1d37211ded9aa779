"""The whole session through several server instances behind a load balancer:
the apps know one address (HAProxy), the host's socket and the viewer's land
on different instances, and the session is the same as with one server."""

import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import session_test  # noqa: E402


class ClusterSessionTest(session_test.SessionTest):
    def setUp(self):
        for tool in ("Xvfb", "xdotool", "xclip", "haproxy", "redis-server"):
            if not shutil.which(tool):
                self.fail(tool + " is not installed")
        self.lab = harness.Lab(cluster=2)
        self.host = self.lab.add_app("host")
        self.partner = self.lab.add_app("partner")

    def host_socket_instance(self):
        cluster = self.lab.server
        found = harness.wait_until(
            lambda: [i for i, log in enumerate(cluster.instance_logs)
                     if log.search(r"open: host socket for " + self.host.id + r" ")] or None, 10,
            "the host's socket in an instance's log")
        return found[-1]

    def ask_host(self, password):
        """Asks as a user would; when the balancer put the viewer's socket on
        the host's instance, the viewer gives up before the answer and asks
        again (the balancer takes turns), so the pair spans two instances."""
        cluster = self.lab.server
        host_at = self.host_socket_instance()
        viewer_open = r"open: viewer socket for " + self.host.id + r" "
        for attempt in range(1, 5):
            before = [log.count(viewer_open) for log in cluster.instance_logs]
            self.partner.connect_to(session_test.grouped(self.host.id), password)
            viewer_at = harness.wait_until(
                lambda: [i for i, log in enumerate(cluster.instance_logs) if log.count(viewer_open) > before[i]]
                or None, 20, "the viewer's socket in an instance's log")[0]
            if viewer_at != host_at:
                self.viewer_at, self.host_at = viewer_at, host_at
                return
            self.prompt()
            self.partner.display.close_window(self.partner.viewer_window())
            self.host.wait_status(r"^Partner left before the request was answered$")
            self.partner.wait_status(r"^Ready - outgoing session (closed|failed: .*)$")
        self.fail("the viewer's socket always landed on the host's instance")

    def test_verified_session_with_live_picture_across_instances(self):
        self.test_verified_session_then_the_viewer_closes()
        cluster = self.lab.server
        # The viewer's instance found the host on the other one and routed to it.
        cluster.instance_logs[self.viewer_at].wait_for(
            r"\[server\] viewer \S+ asks for host " + self.host.id + r" on instance s" + str(self.host_at + 1) + "$")
        self.assertGreaterEqual(cluster.metric(self.viewer_at, "morvanta_viewers_routed_total"), 1)
        self.assertGreater(cluster.metric(self.viewer_at, "morvanta_instance_messages_total"), 0)
        self.assertGreater(cluster.metric(self.host_at, "morvanta_instance_messages_total"), 0)
        # The viewer decoded the host's picture, not just received it.
        self.assertTrue(re.search(r"^\[viewer\] total frames [1-9]\d*$", self.partner.log.text(), re.MULTILINE))
