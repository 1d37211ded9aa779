"""Time on the product, driven as a user would: many sessions one after
another between the same two apps (the churn), and one long session with
changing pictures, clipboard traffic and files both ways (the long session).
Both sample the resident memory and open descriptors of the processes
involved and say how they grow; scripts/soak runs them by hand, soak_test.py
runs a short form in the test command."""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

PROMPT_NAME = "Morvanta Remote - incoming connection"
# What the viewer logs when the picture cannot be decoded.
DECODE_FAILURES = (r"^\[viewer\] video not decodable", r"^\[viewer\] bad still ignored",
                   r"^\[viewer\] video decoder unavailable")
# The files window (viewer side): rows of each pane and its buttons.
LOCAL_ROW_X, REMOTE_ROW_X, FIRST_ROW_Y, ROW_H = 150, 610, 81, 20
SEND, GET = (430, 196), (430, 236)


def grouped(peer_id):
    return f"{peer_id[:3]} {peer_id[3:6]} {peer_id[6:]}"


def rss_kb(pid):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        pass
    return None


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def alive(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def children(pid):
    out = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            out.append(int(entry.name))
    return out


def percentile(values, p):
    if not values:
        return 0.0
    s = sorted(values)
    return s[min(len(s) - 1, int(p * (len(s) - 1) + 0.5))]


def slope(xs, ys):
    """Least-squares growth of ys per unit of xs (0 with fewer than 3 points)."""
    if len(xs) < 3:
        return 0.0
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    den = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den if den else 0.0


def growth(samples, name, key, skip):
    """(first, last, least-squares growth per sample step unit) of one process's
    `key` over the samples after the first `skip` (the warm-up)."""
    rows = [(s["t"], s[name][key]) for s in samples[skip:] if s.get(name) and s[name][key] is not None]
    if not rows:
        return None
    xs, ys = [r[0] for r in rows], [r[1] for r in rows]
    return {"first": ys[0], "last": ys[-1], "min": min(ys), "max": max(ys), "slope": slope(xs, ys)}


class Pair:
    """A host app and a partner app in one lab; the partner's user connects to the host."""

    def __init__(self, lab):
        self.lab = lab
        self.host = lab.add_app("host")
        self.partner = lab.add_app("partner")
        self.passwords = []

    def pids(self, viewer_pid=None):
        out = {"server": self.lab.server.proc.pid, "host": self.host.proc.pid, "partner": self.partner.proc.pid}
        if viewer_pid:
            out["viewer"] = viewer_pid
        return out

    def sample(self, t, viewer_pid=None):
        return dict({"t": t}, **{name: {"rss": rss_kb(pid), "fds": descriptors(pid)}
                                 for name, pid in self.pids(viewer_pid).items()})

    def viewers(self):
        return [pid for pid in children(self.partner.proc.pid) if alive(pid)]

    def start_session(self, timeout=60):
        """Connect with the host's password, accept on the host, wait until
        both sides have verified each other and the picture moves. Returns
        (viewer window, viewer pid, code shown to the partner)."""
        for app in (self.host, self.partner):
            app.wait_status(r"^(Ready - |Password copied$|ID copied$)", timeout)
        ended = self.host.log.count(r"^\[app\] incoming session ended;")
        verified = self.host.log.count(r"\[e2e\] peer verified")
        password = self.host.read_password()
        self.passwords.append(password)
        self.partner.connect_to(grouped(self.host.id), password)
        prompt = self.host.display.wait_window(name=PROMPT_NAME, timeout=timeout)
        self.host.display.click(prompt, *harness.PROMPT["accept"])
        viewer = self.partner.viewer_window(timeout=timeout)
        title = harness.wait_until(
            lambda: re.search(r" \| code (\d{3} \d{3})$", self.partner.display.window_name(viewer)), timeout,
            "the code in the viewer's title")
        harness.wait_until(lambda: self.host.log.count(r"\[e2e\] peer verified") > verified, timeout,
                           "the host to verify the partner")
        self.host.wait_status(r"^Being controlled by " + grouped(self.partner.id) + r" - (DIRECT|RELAY) - [1-9]\d* fps$",
                              timeout)
        pids = self.viewers()
        if len(pids) != 1:
            raise AssertionError(f"{len(pids)} viewer processes")
        self.ended = ended
        return viewer, pids[0], title.group(1)

    def end_session(self, viewer, viewer_pid, timeout=30):
        """The partner closes the viewer window; both apps go back to ready."""
        frames = self.partner.log.count(r"^\[viewer\] total frames ")
        self.partner.display.close_window(viewer)
        harness.wait_until(lambda: not alive(viewer_pid), timeout, "the viewer process to end")
        harness.wait_until(lambda: self.host.log.count(r"^\[app\] incoming session ended;") > self.ended, timeout,
                           "the host to end the session")
        self.partner.wait_status(r"^Ready - outgoing session closed$", timeout)
        self.host.wait_status(r"^Ready - session with " + grouped(self.partner.id) + " ended$", timeout)
        harness.wait_until(lambda: not self.host.display.find_windows(klass="KVXBanner"), 10, "the banner to go")
        shown = harness.wait_until(lambda: self.partner.log.count(r"^\[viewer\] total frames ") > frames, 10,
                                   "the viewer's frame count")
        return shown and int(re.findall(r"^\[viewer\] total frames (\d+)", self.partner.log.text(),
                                        re.MULTILINE)[-1])

    def decode_failures(self):
        return sum(self.partner.log.count(p) for p in DECODE_FAILURES)


def churn(pair, cycles, picture_seconds=2.0, say=print, seconds=None):
    """`cycles` sessions one after another (no new one after `seconds`, when
    given). Each: connect, verify, picture for `picture_seconds`, close.
    Returns the cycle times, the samples (one after each cycle, once idle)
    and what went wrong."""
    result = {"times": [], "samples": [], "problems": [], "frames": []}
    result["samples"].append(pair.sample(0))
    decode_before = pair.decode_failures()
    stop_at = time.monotonic() + seconds if seconds else None
    for n in range(1, cycles + 1):
        if stop_at and time.monotonic() >= stop_at:
            say(f"churn: time is up after {n - 1} cycles")
            break
        t0 = time.monotonic()
        try:
            viewer, viewer_pid, _ = pair.start_session()
            time.sleep(picture_seconds)
            frames = pair.end_session(viewer, viewer_pid)
        except (TimeoutError, AssertionError) as e:
            result["problems"].append(f"cycle {n}: {e}")
            say(f"churn cycle {n}: {e}")
            recover(pair)
            continue
        result["times"].append(time.monotonic() - t0)
        result["frames"].append(frames)
        if not frames:
            result["problems"].append(f"cycle {n}: the viewer showed no frame")
        result["samples"].append(pair.sample(n))
        if n % 10 == 0 or n == cycles:
            s = result["samples"][-1]
            say(f"churn {n}/{cycles}: cycle {result['times'][-1]:.1f} s; " +
                ", ".join(f"{k} {v['rss'] / 1024:.1f} MB {v['fds']} fds" for k, v in s.items() if k != "t"))
    if len(set(pair.passwords)) != len(pair.passwords):
        result["problems"].append("a password came back: " + str(len(pair.passwords) - len(set(pair.passwords))))
    failures = pair.decode_failures() - decode_before
    if failures:
        result["problems"].append(f"{failures} decode failures")
    return result


def recover(pair):
    """After a failed cycle: no viewer left, both apps ready again."""
    for pid in pair.viewers():
        os.kill(pid, 9)
    for app in (pair.host, pair.partner):
        if app.proc.poll() is not None:
            app.start()
    for app in (pair.host, pair.partner):
        try:
            app.wait_status(r"^Ready - ", 30)
        except TimeoutError:
            pass


def copy_to_clipboard(display, data):
    p = subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], env=dict(os.environ, DISPLAY=display.name),
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p.communicate(data, timeout=10)


def clipboard(display):
    r = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=dict(os.environ, DISPLAY=display.name),
                       capture_output=True, timeout=20)
    return r.stdout if r.returncode == 0 else None


class FilesRound:
    """One file each way through the viewer's files window, as the user clicks it."""

    def __init__(self, pair, viewer):
        self.pair = pair
        self.viewer = viewer
        self.outbox = pair.partner.home / "Desktop" / "Morvanta Remote"
        self.inbox = pair.host.home / "Desktop" / "Morvanta Remote"

    def row(self, window, pane, index, double=False):
        d = self.pair.partner.display
        x = LOCAL_ROW_X if pane == "local" else REMOTE_ROW_X
        d.run("xdotool", "mousemove", "--window", window, str(x), str(FIRST_ROW_Y + ROW_H * index))
        d.run("xdotool", "click", *(["--repeat", "2", "--delay", "80"] if double else []), "1")

    def run(self, n, size):
        """Sends up-N.bin to the host and fetches down-N.bin from it; returns
        the problems (none when both arrived whole)."""
        host, partner = self.pair.host, self.pair.partner
        for folder in (self.outbox, self.inbox):
            folder.mkdir(parents=True, exist_ok=True)
            for old in folder.iterdir():
                if old.is_file():
                    old.unlink()
        up, down = f"up-{n}.bin", f"down-{n}.bin"
        (self.outbox / up).write_bytes(os.urandom(size))
        (self.inbox / down).write_bytes(os.urandom(size))
        want_up, want_down = harness.file_digest(self.outbox / up), harness.file_digest(self.inbox / down)
        d = partner.display
        d.run("xdotool", "windowfocus", "--sync", self.viewer, check=False)
        d.key("ctrl+alt+f")
        files = d.wait_window(klass="KVXFiles")
        problems = []
        try:
            time.sleep(1.0)
            self.row(files, "local", 0)  # the only file of the default folder
            sent = partner.log.count(rf"^\[files\] sent {re.escape(up)} ")
            d.click(files, *SEND)
            harness.wait_until(lambda: partner.log.count(rf"^\[files\] sent {re.escape(up)} ") > sent, 120,
                               f"{up} sent")
            if not (self.inbox / up).exists() or harness.file_digest(self.inbox / up) != want_up:
                problems.append(f"{up} did not arrive whole")
            # The remote pane starts at the host's roots: its home, then Desktop, then Morvanta Remote.
            for index in (1, 0, 0):
                self.row(files, "remote", index, double=True)
                time.sleep(1.5)
            self.row(files, "remote", 0)  # down-N before up-N
            fetched = host.log.count(rf"^\[files\] sent {re.escape(down)} ")
            d.click(files, *GET)
            harness.wait_until(lambda: host.log.count(rf"^\[files\] sent {re.escape(down)} ") > fetched, 120,
                               f"{down} fetched")
            harness.wait_until(lambda: (self.outbox / down).exists(), 20, f"{down} in the partner's folder")
            if harness.file_digest(self.outbox / down) != want_down:
                problems.append(f"{down} did not arrive whole")
        except TimeoutError as e:
            problems.append(str(e))
        finally:
            d.close_window(files)
            harness.wait_until(lambda: not d.find_windows(klass="KVXFiles"), 10, "the files window to close")
        return problems


def long_session(pair, seconds, sample_every=10.0, clip_every=60.0, files_every=300.0, file_size=4 << 20,
                 say=print):
    """One session of `seconds` with a changing picture on the host, text
    copied on alternate sides every `clip_every` seconds and a file each way
    every `files_every` seconds (the first at once)."""
    result = {"samples": [], "problems": [], "clips": 0, "files": 0}
    host_display = pair.host.display
    # Continuous change: a terminal printing the time five times a second, and a clock.
    changers = [subprocess.Popen(["xterm", "-geometry", "100x30+20+20", "-e",
                                  "while :; do date +%T.%N; sleep 0.2; done"], env=host_display.env_all(),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
                subprocess.Popen(["xclock", "-update", "1", "-geometry", "200x200+900+40"],
                                 env=host_display.env_all(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    decode_before = pair.decode_failures()
    try:
        viewer, viewer_pid, _ = pair.start_session()
        pair.host.log.wait_for(r"\[clip\] channel open", 20)
        start = time.monotonic()
        next_sample = next_clip = next_files = start
        n_clip = n_files = 0
        while True:
            now = time.monotonic()
            if now - start >= seconds:
                break
            if not alive(viewer_pid):
                result["problems"].append(f"the viewer ended after {now - start:.0f} s")
                break
            if now >= next_sample:
                result["samples"].append(pair.sample(now - start, viewer_pid))
                next_sample += sample_every
                s = result["samples"][-1]
                if len(result["samples"]) % 6 == 1:
                    say(f"long session {now - start:.0f}/{seconds:.0f} s: " +
                        ", ".join(f"{k} {v['rss'] / 1024:.1f} MB {v['fds']} fds" for k, v in s.items() if k != "t"))
            elif now >= next_clip:
                n_clip += 1
                source, target = (pair.host, pair.partner) if n_clip % 2 else (pair.partner, pair.host)
                text = f"soak clip {n_clip} {os.urandom(6).hex()}".encode()
                copy_to_clipboard(source.display, text)
                try:
                    harness.wait_until(lambda: clipboard(target.display) == text, 20, f"clip {n_clip} to cross")
                    result["clips"] += 1
                except TimeoutError as e:
                    result["problems"].append(str(e))
                next_clip += clip_every
            elif now >= next_files:
                n_files += 1
                problems = FilesRound(pair, viewer).run(n_files, file_size)
                result["problems"] += problems
                result["files"] += 0 if problems else 2
                next_files += files_every
            else:
                time.sleep(min(next_sample, next_clip, next_files) - now)
        result["samples"].append(pair.sample(time.monotonic() - start, viewer_pid))
        if alive(viewer_pid):
            pair.end_session(viewer, viewer_pid)
    except (TimeoutError, AssertionError) as e:
        result["problems"].append(f"long session: {e}")
    finally:
        for p in changers:
            harness.stop_process(p)
    failures = pair.decode_failures() - decode_before
    if failures:
        result["problems"].append(f"{failures} decode failures")
    return result


def report_churn(result, warmup, say=print):
    times = result["times"]
    if times:
        say(f"churn: {len(times)} cycles verified; cycle p50 {percentile(times, 0.5):.2f} s, "
            f"p99 {percentile(times, 0.99):.2f} s, max {max(times):.2f} s")
    samples = result["samples"]
    for name in ("server", "host", "partner"):
        g_rss, g_fds = growth(samples, name, "rss", warmup), growth(samples, name, "fds", warmup)
        if g_rss:
            say(f"  {name:8s} RSS {g_rss['first'] / 1024:.1f} -> {g_rss['last'] / 1024:.1f} MB "
                f"({g_rss['slope']:+.1f} kB per cycle after {warmup}); descriptors {g_fds['first']} -> "
                f"{g_fds['last']} (max {g_fds['max']})")


def report_long(result, warmup_seconds, say=print):
    samples = result["samples"]
    skip = sum(1 for s in samples if s["t"] < warmup_seconds)
    say(f"long session: {samples[-1]['t'] if samples else 0:.0f} s, {result['clips']} clips crossed, "
        f"{result['files']} files verified")
    for name in ("server", "host", "partner", "viewer"):
        g_rss, g_fds = growth(samples, name, "rss", skip), growth(samples, name, "fds", skip)
        if g_rss:
            say(f"  {name:8s} RSS {g_rss['first'] / 1024:.1f} -> {g_rss['last'] / 1024:.1f} MB "
                f"({g_rss['slope'] * 3600 / 1024:+.1f} MB per hour after {warmup_seconds:.0f} s); descriptors "
                f"{g_fds['first']} -> {g_fds['last']} (max {g_fds['max']})")


def snapshot_binaries(folder):
    """Copies the server and the app out of the build folder and points the
    labs at the copies: a build relinking the app while the soak runs would
    otherwise leave the running app unable to start its viewer (it starts
    its own executable again, which the build replaced)."""
    folder = Path(folder)
    for rel in ("server/morvanta-server", "src/main/morvanta-remote"):
        (folder / rel).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(harness.build_dir() / rel, folder / rel)
    os.environ["MORVANTA_BUILD_DIR"] = str(folder)


def main(argv):
    import argparse
    ap = argparse.ArgumentParser(prog="scripts/soak", description=__doc__)
    ap.add_argument("--cycles", type=int, default=1000, help="sessions of the churn (0: none)")
    ap.add_argument("--picture", type=float, default=2.0, help="seconds of picture per churn session")
    ap.add_argument("--churn-minutes", type=float, default=0,
                    help="start no churn session after this many minutes (0: run all the cycles)")
    ap.add_argument("--minutes", type=float, default=60, help="length of the long session (0: none)")
    ap.add_argument("--files-every", type=float, default=300, help="seconds between file rounds")
    ap.add_argument("--keep", help="work folder to keep (default: a new temporary one, removed when all went well)")
    args = ap.parse_args(argv)
    problems = []
    bin_dir = tempfile.mkdtemp(prefix="morvanta-soak-bin-")
    snapshot_binaries(bin_dir)
    if args.cycles:
        with harness.Lab(keep=args.keep and os.path.join(args.keep, "churn")) as lab:
            pair = Pair(lab)
            r = churn(pair, args.cycles, args.picture, seconds=args.churn_minutes * 60)
            report_churn(r, min(10, args.cycles // 5))
            print(f"  passwords: {len(set(pair.passwords))} different in {len(pair.passwords)} sessions")
            problems += r["problems"]
    if args.minutes:
        with harness.Lab(keep=args.keep and os.path.join(args.keep, "long")) as lab:
            pair = Pair(lab)
            r = long_session(pair, args.minutes * 60, files_every=args.files_every)
            report_long(r, min(300, args.minutes * 60 / 5))
            problems += r["problems"]
    shutil.rmtree(bin_dir, ignore_errors=True)
    for p in problems:
        print("PROBLEM:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
