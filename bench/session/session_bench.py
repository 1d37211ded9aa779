"""A whole session on two Xvfb displays at 1920 × 1080 with the host bench's
scripted activity on the host (bench_activity), phase by phase: frames per
second shown, capture-to-picture latency (the viewer's per-second average of
its wall clock minus the host's capture time), capture-to-paint latency
percentiles when the viewer writes them, bit rate, decode time, and the CPU
time of host app and viewer. Then input-to-screen latency: a key pressed in
the viewer window until the host's pixels it changed are painted in the viewer
(p50/p99), and the same presses step by step along their path through both
processes (each step from the one before, as the apps trace it with
MORVANTA_TRACE_FILE), which shows where the time goes.
    python3 bench/session/session_bench.py [--gnome] [SECONDS_PER_PHASE]
With --gnome the whole session runs twice in the same run: first with the host
on an Xvfb display (the X11 backend), then with the host app on a headless
GNOME Wayland desktop (mutter, PipeWire, a bus of its own, as scripts/demo
--wayland has it; the GNOME backend), where the activities and the key
recorder are X clients under XWayland that the compositor shows.
Needs a release build with the benches (MORVANTA_BUILD_DIR, default
build/release)."""

import bisect
import ctypes
import os
import random
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve()
sys.path.insert(0, str(HERE.parents[2] / "tests" / "e2e"))
sys.path.insert(0, str(HERE.parent))
import gnome_desktop  # noqa: E402
import harness  # noqa: E402

SIZE = (1920, 1080)
LINE = re.compile(r"^\[viewer\] Morvanta Remote - \d+ - \d+x\d+ \| (\d+) fps \| (\d+) ms \| ([\d.]+) Mbps \| "
                  r".*\| dec ([\d.]+) ms$", re.MULTILINE)


def grouped(peer_id):
    return f"{peer_id[:3]} {peer_id[3:6]} {peer_id[6:]}"


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def viewer_pid(app_pid):
    out = subprocess.run(["pgrep", "-P", str(app_pid)], capture_output=True, text=True).stdout.split()
    return int(out[0]) if out else None


class XTestKeys:
    """Presses keys on a display through XTEST, as a keyboard would."""

    def __init__(self, display_name):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(display_name.encode())

    def key(self, keycode, down):
        self.xtst.XTestFakeKeyEvent(self.dpy, keycode, 1 if down else 0, 0)
        self.x11.XFlush(self.dpy)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


def press_keys_in_viewer(host, partner, viewer, presses, gnome=False):
    """Starts the recorder on the host (a square that changes colour with every
    key press) and presses Space in the viewer `presses` times, 0.7 to 0.9 s
    apart, so that each change is painted and the host is idle again before
    the next press. Returns the recorder and the wall-clock times of the
    presses."""
    recorder = subprocess.Popen(
        [str(harness.build_dir() / "tests" / "e2e" / "morvanta-input-recorder")],
        env=dict(host.display.env_all(), QT_QPA_PLATFORM="xcb"), stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    host.display.wait_window(name="input recorder", timeout=20)
    host.display.run("xdotool", "windowmove", host.window, "4000", "4000")  # the main window aside
    partner.display.run("xdotool", "windowfocus", "--sync", viewer)
    partner.display.run("xdotool", "mousemove", "--window", viewer, "400", "300")
    if gnome:
        # The headless GNOME desktop gains a pointer with the session's first
        # move and gives the recorder the keyboard focus with a click on it.
        for _ in range(5):
            partner.display.run("xdotool", "click", "1")
            time.sleep(0.3)
    time.sleep(2)
    keys = XTestKeys(partner.display.name)
    stamps = []
    try:
        for _ in range(presses):
            stamps.append(time.time())
            keys.key(65, True)  # Space
            time.sleep(0.03)
            keys.key(65, False)
            time.sleep(random.uniform(0.7, 0.9))
    finally:
        keys.close()
    return recorder, stamps


# A key press's way from the viewer window to its echo painted there, in the
# order the processes trace it (MORVANTA_TRACE_FILE).
KEY_PATH = ["viewer key pressed", "viewer input sent", "host key received", "host key injected",
            "host image captured", "host frame converted",
            "host frame encoded", "host frame sent", "viewer frame received",
            "viewer frame decoded", "viewer frame published", "viewer paint started", "viewer frame painted"]


def trace_path(lab):
    return lab.workdir / "trace.txt"


def key_path_steps(stamps, events, limit_us=600_000):
    """For each press, the microseconds from the press (or the step before) to
    the first event of each step of KEY_PATH at or after it; None for a press
    whose path did not complete within the limit. `events`: {step: sorted
    times in microseconds}."""
    out = []
    for t in stamps:
        at = t * 1e6
        steps = []
        for step in KEY_PATH:
            times = events.get(step, [])
            i = bisect.bisect_left(times, at)
            if i == len(times) or times[i] - t * 1e6 > limit_us:
                steps = None
                break
            steps.append(times[i] - at)
            at = times[i]
        out.append(steps)
    return out


def print_key_path(stamps, trace_file):
    events = {}
    if trace_file.exists():
        for line in trace_file.read_text().splitlines():
            at, _, step = line.partition(" ")
            if at.isdigit():
                events.setdefault(step, []).append(int(at))
    for times in events.values():
        times.sort()
    complete = [s for s in key_path_steps(stamps, events) if s is not None]
    print(f"\n{'key press path':24} {'p50 ms':>8} {'p99 ms':>8} {'sum p50':>8}   ({len(complete)} of {len(stamps)} traced)")
    total = 0.0
    for i, step in enumerate(KEY_PATH):
        values = sorted(s[i] / 1000 for s in complete)
        if not values:
            break
        p = lambda q: values[min(len(values) - 1, int(q * len(values)))]  # noqa: E731
        total += p(0.5)
        print(f"{step:24} {p(0.5):8.1f} {p(0.99):8.1f} {total:8.1f}")


def input_to_screen(stamps, samples):
    """For each press in order, the milliseconds until the first newly painted
    frame after it (within 0.6 s), None when nothing was painted."""
    paints = sorted(at for at, _ in samples)
    out = []
    for t in stamps:
        us = t * 1e6
        i = bisect.bisect_right(paints, us)
        out.append((paints[i] - us) / 1000 if i < len(paints) and paints[i] - us < 600_000 else None)
    return out
def add_gnome_host(lab):
    """The host app on a headless GNOME Wayland desktop of SIZE, picking its
    backend itself as on a user's desktop."""
    missing = gnome_desktop.missing_tools()
    if missing:
        raise SystemExit("--gnome needs " + " ".join(missing) + " (scripts/install-deps installs them)")
    gnome = gnome_desktop.GnomeDisplay(lab.workdir, *SIZE)
    lab.displays.append(gnome)
    host = harness.App(lab.workdir, "host", gnome, lab.server,
                       extra_env=dict(gnome.app_env(), QT_QPA_PLATFORM="", MORVANTA_TRACE_FILE=str(trace_path(lab))))
    lab.apps.append(host)
    backend = host.log.wait_for(r"^\[platform\] desktop backend: (.*)$").group(1)
    if not backend.startswith("GNOME Wayland"):
        raise SystemExit("the host app on the GNOME desktop chose: " + backend)
    return host


def main():
    args = sys.argv[1:]
    gnome = "--gnome" in args
    args = [a for a in args if a != "--gnome"]
    seconds = float(args[0]) if args else 30
    if not gnome:
        return run_session(seconds, False)
    saved_xauthority = os.environ.get("XAUTHORITY")
    print("== host on Xvfb (X11 backend)", flush=True)
    run_session(seconds, False)
    print("\n== host on headless GNOME Wayland (GNOME backend)", flush=True)
    try:
        return run_session(seconds, True)
    finally:
        if saved_xauthority is None:
            os.environ.pop("XAUTHORITY", None)
        else:
            os.environ["XAUTHORITY"] = saved_xauthority


def run_session(seconds, gnome):
    lab = harness.Lab()
    try:
        trace = {"MORVANTA_TRACE_FILE": str(trace_path(lab))}
        host = add_gnome_host(lab) if gnome else lab.add_app("host", size=SIZE, extra_env=trace)
        paint_file = lab.workdir / "paint-latency.txt"
        partner = lab.add_app("partner", size=SIZE, extra_env=dict(trace, MORVANTA_PAINT_LATENCY_FILE=str(paint_file)))
        password = host.read_password()
        partner.connect_to(grouped(host.id), password)
        prompt = host.display.wait_window(name="Morvanta Remote - incoming connection", timeout=30)
        host.display.click(prompt, *harness.PROMPT["accept"])
        viewer = partner.viewer_window()
        harness.wait_until(lambda: " | code " in partner.display.window_name(viewer), 40, "the verified session")
        vpid = harness.wait_until(lambda: viewer_pid(partner.proc.pid), 10, "the viewer process")
        activity = harness.build_dir() / "bench" / "host" / "bench_activity"
        # The host bench's activities: typing into and scrolling a terminal,
        # a window dragged at 60 steps a second, full-screen film-like motion
        # and full-screen noise (the codec's worst case) at 60.
        phases = [
            ("idle", "idle"),
            ("typing", "typing"),
            ("scrolling text", "scrolling"),
            ("window drag", "dragging"),
            ("full-screen motion", "video"),
            ("full-screen noise", "noise"),
        ]

        def run_phases(sample, report):
            """Runs each phase for `seconds`; report(name, elapsed, before, after, w0, w1)
            gets what sample() returned at its start and end."""
            for name, kind in phases:
                proc = subprocess.Popen([str(activity), kind], env=host.display.env_all(), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                try:
                    if proc.stdout.readline().strip() != b"started":
                        raise RuntimeError(f"bench_activity {kind} did not start")
                    before = sample()
                    t0 = time.monotonic()
                    w0 = time.time()
                    time.sleep(seconds)
                    report(name, time.monotonic() - t0, before, sample(), w0, time.time())
                finally:
                    proc.stdin.close()
                    try:
                        proc.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        proc.kill()
                        proc.wait()
                time.sleep(1)  # the picture settles before the next phase

        windows = []

        def sample_ours():
            return len(LINE.findall(partner.log.text())), cpu_seconds(host.proc.pid), cpu_seconds(vpid)

        def report_ours(name, elapsed, before, after, w0, w1):
            windows.append((name, w0, w1))
            rows = LINE.findall(partner.log.text())[before[0]:after[0]]
            fps = [int(r[0]) for r in rows]
            lat = [int(r[1]) for r in rows if int(r[0]) > 0]
            mbps = [float(r[2]) for r in rows]
            dec = [float(r[3]) for r in rows]
            mean = lambda v: statistics.mean(v) if v else 0.0  # noqa: E731
            # The viewer logs a line for each second that showed a frame;
            # seconds without one carried next to nothing.
            print(f"{name:18} {mean(fps):6.1f} {mean(lat):7.1f} {mean(mbps):7.2f} {mean(dec):7.2f} "
                  f"{100 * (after[1] - before[1]) / elapsed:8.0f}% {100 * (after[2] - before[2]) / elapsed:9.0f}%",
                  flush=True)

        print(f"{'phase':18} {'fps':>6} {'lat ms':>7} {'Mbit/s':>7} {'dec ms':>7} {'host CPU':>9} {'viewer CPU':>10}")
        run_phases(sample_ours, report_ours)
        recorder, stamps = press_keys_in_viewer(host, partner, viewer, max(20, int(seconds * 1.2)), gnome)
        partner.display.close_window(viewer)
        # The viewer writes the file as it exits: read it once the process is gone.
        harness.wait_until(lambda: paint_file.exists() and not Path(f"/proc/{vpid}").exists(), 20,
                           "the paint latencies")
        samples = [tuple(map(int, line.split())) for line in paint_file.read_text().split("\n") if line.strip()]
        print(f"\n{'phase':18} {'frames':>7} {'paint p50 ms':>13} {'paint p99 ms':>13}")
        for name, w0, w1 in windows:
            lat = sorted(l for at, l in samples if w0 * 1e6 <= at <= w1 * 1e6)
            if not lat:
                print(f"{name:18} {0:7}")
                continue
            p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] / 1000  # noqa: E731
            print(f"{name:18} {len(lat):7} {p(0.5):13.1f} {p(0.99):13.1f}")
        harness.stop_process(recorder)
        per_press = input_to_screen(stamps, samples)
        lat = sorted(ms for ms in per_press if ms is not None)
        print(f"\n{'input to screen':18} {'keys':>7} {'painted':>8} {'p50 ms':>8} {'p99 ms':>8}")
        if lat:
            p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]  # noqa: E731
            print(f"{'key press':18} {len(stamps):7} {len(lat):8} {p(0.5):8.1f} {p(0.99):8.1f}")
        else:
            print(f"{'key press':18} {len(stamps):7} {0:8}")
        # In press order, so that a slow first press or a periodic one shows.
        print("each press, ms:", " ".join("-" if ms is None else f"{ms:.0f}" for ms in per_press))
        print_key_path(stamps, trace_path(lab))
    finally:
        lab.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
