"""Runs real parts of Morvanta Remote side by side on one machine: the server
and a TURN relay on loopback, Xvfb displays, and apps driven as a user drives
them (xdotool for typing and clicking, xclip for the clipboard). Used by the
end-to-end tests and by scripts/demo."""

import ctypes
import hashlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import urllib.request
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]


def build_dir():
    return Path(os.environ.get("MORVANTA_BUILD_DIR", SOURCE_DIR / "build" / "release"))


def wait_until(predicate, timeout, what, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError("timed out waiting for " + what)
        time.sleep(step)


class LogFile:
    """A process's standard output, written to a file and searched as it grows."""

    def __init__(self, path):
        self.path = Path(path)

    def text(self):
        try:
            return self.path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def search(self, pattern):
        return re.search(pattern, self.text(), re.MULTILINE)

    def wait_for(self, pattern, timeout=20):
        return wait_until(lambda: self.search(pattern), timeout, f"{pattern!r} in {self.path.name}")

    def count(self, pattern):
        return len(re.findall(pattern, self.text(), re.MULTILINE))


class Display:
    """One Xvfb screen."""

    def __init__(self, workdir, width=1280, height=800):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-noreset", "-nolisten", "tcp", "-screen", "0", f"{width}x{height}x24"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number

    def set_monitors(self, monitors):
        """Splits the screen into RandR 1.5 monitors, each (width, height, x, y):
        the first takes over Xvfb's only output, the others have none."""
        for i, (w, h, x, y) in enumerate(monitors):
            # Physical sizes at 96 DPI; RandR wants millimetres.
            geometry = f"{w}/{round(w * 25.4 / 96)}x{h}/{round(h * 25.4 / 96)}+{x}+{y}"
            self.run("xrandr", "--setmonitor", f"M{i + 1}", geometry, "screen" if i == 0 else "none")

    def env(self):
        return {"DISPLAY": self.name}

    def env_all(self):
        return dict(os.environ, DISPLAY=self.name)

    def run(self, *args, check=True, timeout=10):
        env = dict(os.environ, DISPLAY=self.name)
        r = subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise RuntimeError(f"{args} failed: {r.stderr.strip()}")
        return r.stdout

    def find_windows(self, klass=None, name=None):
        args = ["xdotool", "search", "--onlyvisible"]
        args += ["--class", klass] if klass else ["--name", name]
        out = self.run(*args, check=False)
        return [w for w in out.split()]

    def wait_window(self, klass=None, name=None, timeout=20):
        return wait_until(lambda: (self.find_windows(klass, name) or [None])[0], timeout,
                          f"window {klass or name} on {self.name}")

    def window_name(self, window):
        return self.run("xdotool", "getwindowname", window, check=False).strip()

    def click(self, window, x, y):
        # Coordinates in 96-DPI pixels of the window's layout.
        self.run("xdotool", "mousemove", "--window", window, str(x), str(y))
        self.run("xdotool", "click", "1")

    def type_text(self, text):
        self.run("xdotool", "type", "--delay", "15", text)

    def key(self, name):
        self.run("xdotool", "key", name)

    def clipboard(self):
        return self.run("xclip", "-o", "-selection", "clipboard", check=False)

    def screenshot(self, path):
        self.run("import", "-window", "root", str(path), timeout=30)

    def close_window(self, window):
        """What a window manager's close button does: WM_DELETE_WINDOW."""
        send_delete_window(self.name, int(window))

    def stop(self):
        stop_process(self.proc)


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def send_delete_window(display_name, window):
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display_name.encode())
    if not dpy:
        raise RuntimeError("cannot open display " + display_name)
    try:
        ev = _XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = window
        ev.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        ev.xclient.data[1] = 0  # CurrentTime
        x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


def file_digest(path):
    """The SHA-256 of a file, read a MiB at a time (files may be large)."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def stop_process(proc, timeout=5):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Server:
    """morvanta-server on a free loopback port, with a TURN relay."""

    def __init__(self, workdir, turn=True, www=None):
        self.workdir = Path(workdir)
        self.www = Path(www) if www else None
        self.pki = self.workdir / "pki"
        subprocess.run([str(SOURCE_DIR / "scripts" / "dev-pki"), str(self.pki)], check=True,
                       stdout=subprocess.DEVNULL)
        self.turn_pid = None
        self.turn_addr = None
        secret = self.workdir / "turn.secret"
        secret.write_bytes(os.urandom(24).hex().encode())
        os.chmod(secret, 0o600)
        self.secret_file = secret
        if turn:
            # The relay is part of the setup scripts/install-deps provides;
            # without it the sessions would quietly test less.
            if not shutil.which("turnserver"):
                raise RuntimeError("coturn (turnserver) is not installed")
            out = subprocess.run([str(SOURCE_DIR / "scripts" / "turn-start"), str(self.workdir / "turn"), str(secret)],
                                 check=True, capture_output=True, text=True).stdout
            m = re.search(r"turn (\S+) pid (\d+)", out)
            self.turn_addr, self.turn_pid = m.group(1), int(m.group(2))
        self.log = LogFile(self.workdir / "server.log")
        self.port = None
        # Further options for the next start (a test's own relays, say).
        self.extra_args = []
        self.start()

    def start(self, port=0):
        args = [str(build_dir() / "server" / "morvanta-server"), "--listen", f"127.0.0.1:{port}",
                "--cert", str(self.pki / "server.pem"), "--key", str(self.pki / "server.key"),
                "--db", str(self.workdir / "morvanta.db"),
                # Every test viewer is a young identity on 127.0.0.0/24, where the
                # network limit would refuse a second wrong password before the
                # app's own rule (three wrong proofs rotate the password) can act.
                "--network-wrong-password-limit", "100"]
        if self.www:
            args += ["--www", str(self.www)]
        args += self.extra_args
        if self.turn_addr:
            args += ["--stun", f"stun:{self.turn_addr}", "--turn", f"turn:{self.turn_addr}?transport=udp",
                     "--turn-secret-file", str(self.secret_file)]
        with open(self.log.path, "ab") as out:
            self.proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
        start = self.log.count(r"^listening on")
        wait_until(lambda: self.log.count(r"^listening on") > start or self.proc.poll() is not None, 15,
                   "the server to listen")
        if self.proc.poll() is not None:
            raise RuntimeError("morvanta-server did not start:\n" + self.log.text())
        self.port = int(re.findall(r"^listening on \S+:(\d+)", self.log.text(), re.MULTILINE)[-1])

    def url(self):
        return f"wss://localhost:{self.port}"

    def https_url(self):
        return f"https://localhost:{self.port}"

    def stop(self):
        stop_process(self.proc)

    def close(self):
        self.stop()
        if self.turn_pid:
            subprocess.run([str(SOURCE_DIR / "scripts" / "turn-stop"), str(self.turn_pid)])


class ClusterServer(Server):
    """Several morvanta-server instances behind HAProxy (scripts/cluster-start,
    sharing PostgreSQL and Redis) with the options and the TURN relay a single
    Server gets. Apps see one server: url() and pki are the balancer's."""

    def __init__(self, workdir, instances=2, turn=True):
        self.instances = instances
        self.cluster_dir = Path(workdir) / "cluster"
        self.cluster_env = {}
        if os.geteuid() == 0:
            # Run by root, cluster-start runs the databases as "nobody", who
            # must reach their folders inside the (private) lab folder.
            os.chmod(workdir, 0o711)
        self.turn_pid = None
        try:
            super().__init__(workdir, turn=turn)
        except Exception:
            self.close()  # the relay, when the cluster failed to start
            raise

    def start(self, port=0):
        args = [str(SOURCE_DIR / "scripts" / "cluster-start"), str(self.cluster_dir), str(self.instances), "--",
                "--network-wrong-password-limit", "100"]
        if self.turn_addr:
            args += ["--stun", f"stun:{self.turn_addr}", "--turn", f"turn:{self.turn_addr}?transport=udp",
                     "--turn-secret-file", str(self.secret_file)]
        env = dict(os.environ, MORVANTA_SERVER_BIN=str(build_dir() / "server" / "morvanta-server"))
        r = subprocess.run(args, env=env, capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            # What did start (the databases, some instances) goes again.
            subprocess.run([str(SOURCE_DIR / "scripts" / "cluster-stop"), str(self.cluster_dir)],
                           capture_output=True, timeout=60)
            raise RuntimeError("scripts/cluster-start failed:\n" + r.stdout + r.stderr)
        self.port = int(re.search(r"^cluster 127\.0\.0\.1:(\d+)$", r.stdout, re.MULTILINE).group(1))
        self.pki = self.cluster_dir / "pki"
        for line in (self.cluster_dir / "cluster.env").read_text().splitlines():
            key, _, value = line.partition("=")
            self.cluster_env[key] = value.strip('"')
        self.instance_logs = [LogFile(self.cluster_dir / f"s{i + 1}.log") for i in range(self.instances)]

    def metric(self, instance, name):
        """A counter from one instance's /metrics (the sum of its samples)."""
        port = self.cluster_env["CLUSTER_METRICS_PORTS"].split()[instance]
        text = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5).read().decode()
        return sum(float(v) for v in re.findall(rf"^{name}(?:{{[^}}]*}})? (\S+)$", text, re.MULTILINE))

    def stop(self):
        if not (self.cluster_dir / ".morvanta-cluster").exists() or not hasattr(self, "instance_logs"):
            return
        # cluster-stop removes the folder: the instances' logs stay as server.log.
        with open(self.log.path, "a") as out:
            for i, log in enumerate(self.instance_logs):
                out.write(f"----- instance s{i + 1}\n" + log.text())
        subprocess.run([str(SOURCE_DIR / "scripts" / "cluster-stop"), str(self.cluster_dir)],
                       stdout=subprocess.DEVNULL, timeout=60)


# Positions of the main window's controls (x, y of their centres) in 96-DPI pixels.
MAIN = {
    "copy_id": (405, 132),
    "copy_password": (405, 185),
    "new_password": (307, 185),
    "partner_id": (130, 276),
    "partner_password": (346, 276),
    "connect": (240, 313),
    "view_only": (270, 225),
}
PROMPT = {"accept": (246, 164), "deny": (354, 164)}


class App:
    """One morvanta-remote app with its own home folder on its own display."""

    def __init__(self, workdir, name, display, server, extra_args=(), exe=None, extra_env=None):
        self.workdir = Path(workdir) / name
        self.home = self.workdir / "home"
        self.runtime = self.workdir / "run"
        for d in (self.home, self.runtime):
            d.mkdir(parents=True, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self.display = display
        self.server = server
        self.log = LogFile(self.workdir / "app.log")
        self.proc = None
        self.extra_args = list(extra_args)
        self.exe = Path(exe) if exe else build_dir() / "src" / "main" / "morvanta-remote"
        self.extra_env = dict(extra_env or {})
        self.start()

    def env(self):
        env = dict(os.environ)
        for k in ("KVX_PW", "KVX_SEC", "WAYLAND_DISPLAY"):
            env.pop(k, None)
        env.update({
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_DATA_HOME": str(self.home / ".local" / "share"),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "DISPLAY": self.display.name,
            "QT_QPA_PLATFORM": "xcb",
            "MORVANTA_SERVER": self.server.url(),
            "MORVANTA_CA_FILE": str(self.server.pki / "ca.pem"),
            # Update checks stay on the local server, where nothing is
            # published under this path: no test app ever replaces itself
            # unless a test asks for it.
            "MORVANTA_UPDATE_BASE": self.server.https_url() + "/no-updates",
        })
        env.pop("MORVANTA_UPDATE_KEY", None)
        env.update(self.extra_env)
        return env

    def start(self):
        with open(self.log.path, "ab") as out:
            self.proc = subprocess.Popen([str(self.exe)] + self.extra_args, env=self.env(), stdout=out,
                                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.id = self.log.wait_for(r"^\[app\] ID (\d{9})", 30).group(1)
        self.window = self.display.wait_window(klass="KVXMain")
        self.log.wait_for(r"\[app\] status: Ready - waiting for connections", 30)

    def status(self):
        lines = re.findall(r"^\[app\] status: (.*)$", self.log.text(), re.MULTILINE)
        return lines[-1] if lines else ""

    def wait_status(self, pattern, timeout=30):
        return wait_until(lambda: re.search(pattern, self.status()), timeout,
                          f"status {pattern!r} (last: {self.status()!r})")

    def click(self, control):
        self.display.click(self.window, *MAIN[control])

    def read_password(self):
        """As a user would: press Copy next to the password and read the clipboard."""
        self.click("copy_password")
        self.wait_status(r"^Password copied$", 10)
        return wait_until(lambda: self.display.clipboard().strip(), 10, "the password on the clipboard")

    def read_id(self):
        self.click("copy_id")
        self.wait_status(r"^ID copied$", 10)
        return wait_until(lambda: self.display.clipboard().strip(), 10, "the ID on the clipboard")

    def connect_to(self, partner_id, password):
        """Types the partner's ID and password into the main window and presses Connect."""
        self.click("partner_id")
        self.display.key("ctrl+a")
        self.display.type_text(partner_id)
        self.click("partner_password")
        self.display.key("ctrl+a")
        self.display.type_text(password)
        self.click("connect")

    def viewer_window(self, timeout=20):
        return self.display.wait_window(klass="KVXViewer", timeout=timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                self.display.close_window(self.window)
                self.proc.wait(timeout=10)
            except Exception:
                pass
        stop_process(self.proc)


class Lab:
    """A server, a relay and any number of desktops with an app each."""

    def __init__(self, keep=None, www=False, cluster=0):
        """cluster: that many server instances behind a load balancer instead of one server."""
        self.workdir = Path(keep) if keep else Path(tempfile.mkdtemp(prefix="morvanta-e2e-"))
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.displays = []
        self.apps = []
        self.www = self.workdir / "www" if www else None
        if self.www:
            self.www.mkdir(exist_ok=True)
        self.server = ClusterServer(self.workdir, cluster) if cluster else Server(self.workdir, www=self.www)

    def add_app(self, name, extra_args=(), exe=None, extra_env=None, size=(1280, 800), monitors=None):
        display = Display(self.workdir, *size)
        self.displays.append(display)
        if monitors:
            display.set_monitors(monitors)
        app = App(self.workdir, name, display, self.server, extra_args, exe, extra_env)
        self.apps.append(app)
        return app

    def close(self):
        for app in self.apps:
            app.stop()
        for d in self.displays:
            d.stop()
        self.server.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
