"""A headless GNOME desktop for the scenarios and scripts/demo: mutter with a
virtual monitor and XWayland, PipeWire and WirePlumber, on a session bus of
its own."""

import glob
import os
import re
import shutil
import subprocess
from pathlib import Path

import harness

TOOLS = ("mutter", "pipewire", "wireplumber", "Xwayland", "dbus-daemon")


def missing_tools():
    return [t for t in TOOLS if not shutil.which(t)]


class GnomeDisplay(harness.Display):
    """mutter --headless with its XWayland display standing in for an Xvfb one."""

    def __init__(self, workdir, width, height):
        self.dir = Path(workdir) / "gnome"
        self.dir.mkdir(parents=True, exist_ok=True)
        os.chmod(self.dir, 0o700)
        self.procs = []
        config = self.dir / "config" / "glib-2.0" / "settings"
        config.mkdir(parents=True, exist_ok=True)
        (config / "keyfile").write_text("[org/gnome/desktop/input-sources]\nsources=[('xkb', 'us')]\n")
        self.bus = "unix:path=" + str(self.dir / "bus")
        self.env_gnome = dict(os.environ, XDG_RUNTIME_DIR=str(self.dir), DBUS_SESSION_BUS_ADDRESS=self.bus,
                              XDG_CONFIG_HOME=str(self.dir / "config"), GSETTINGS_BACKEND="keyfile",
                              XDG_SESSION_TYPE="wayland")
        self.env_gnome.pop("DISPLAY", None)
        self.env_gnome.pop("WAYLAND_DISPLAY", None)
        self.spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + self.bus])
        harness.wait_until(lambda: (self.dir / "bus").exists(), 10, "the session bus")
        self.spawn("pipewire", ["pipewire"])
        harness.wait_until(lambda: (self.dir / "pipewire-0").exists(), 10, "PipeWire")
        self.spawn("wireplumber", ["wireplumber"])
        self.spawn("mutter", ["mutter", "--headless", "--wayland", "--virtual-monitor", f"{width}x{height}"])
        log = self.dir / "mutter.log"
        number = harness.wait_until(lambda: re.search(r"Using public X11 display (:\d+)", log.read_text()), 30,
                                    "mutter's XWayland display").group(1)
        self.name = number
        self.xauthority = harness.wait_until(lambda: (glob.glob(str(self.dir / ".mutter-Xwaylandauth.*")) or [None])[0],
                                             10, "XWayland's authority file")
        # Every X client of this test, and the X calls of the harness, find it.
        os.environ["XAUTHORITY"] = self.xauthority
        self.wayland = str(self.dir / "wayland-0")

    def spawn(self, name, args, env=None):
        with open(self.dir / f"{name}.log", "ab") as out:
            self.procs.append(subprocess.Popen(args, env=env or self.env_gnome, stdout=out, stderr=subprocess.STDOUT,
                                               stdin=subprocess.DEVNULL))
        return self.procs[-1]

    def app_env(self):
        """What the host app gets besides the harness's own: a Wayland session
        whose bus and PipeWire are this desktop's."""
        return {"DBUS_SESSION_BUS_ADDRESS": self.bus, "WAYLAND_DISPLAY": self.wayland,
                "XDG_SESSION_TYPE": "wayland", "PIPEWIRE_RUNTIME_DIR": str(self.dir)}

    def screenshot(self, path):
        """The Wayland desktop's first monitor as the compositor shows it, through
        a screen-cast stream of its own (an X screenshot of XWayland would show
        only its X clients): a PNG at `path`."""
        raw = Path(path).with_suffix(".ppm")
        tool = harness.build_dir() / "tests" / "e2e" / "morvanta-gnome-screenshot"
        subprocess.run([str(tool), str(raw)], env=self.env_gnome, check=True, timeout=30, capture_output=True)
        subprocess.run(["convert", str(raw), str(path)], check=True, timeout=60)

    def stop(self):
        for proc in reversed(self.procs):
            harness.stop_process(proc)
        self.procs = []
