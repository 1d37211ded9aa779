"""File transfers over impaired links: for each of net_bench.py's link
profiles, a relay-only session in which the viewer's user sends one file of
MB megabytes to the host through the files window (Ctrl+Alt+F, the file's
row, Send). The server hands out the impairer in front of coturn as the relay
of the session and of the files connection (its --files-turn), so the files
connection's datagrams cross the impairer twice, as the picture's do.
Prints one row per profile:

  MB, s, MB/s  the file's size, the time from Send until the sender logged
               the receiver's hash confirmation (what the user waits; the
               sender's own figure covers only the last part after a
               resume) and the rate over that time; when it did not arrive
               (time up, session ended): the bytes that had arrived over
               the time since Send
  verified     the host's copy has the SHA-256 of the sent file, and the
               receiver logged its own hash check as good
  lasted       the session was still up at the end (viewer running, the
               host's session not ended)
  stall        the longest time the host's copy did not grow
  resumed      how often the sender lost the files channel and resumed
  via impairer bytes that crossed the impairer during the transfer, up
               (viewer to relay) and down (relay to host): each at least
               the file's size when the transfer took the impaired path
  load         the 1-minute load average at the start and the end

    python3 bench/net/files_bench.py [--mb MB] [--floor KBPS] [PROFILE ...]
The time allowed per profile is 120 s plus the file at half the profile's
cap, or at --floor kB/s (default 100) where the profile has no cap: 200 MB
on "thin" (4 Mbit/s) takes about 7 minutes. Needs a release build
(MORVANTA_BUILD_DIR, default build/release). Figures from a shared 2-core
machine are indicative."""

import argparse
import hashlib
import os
import re
import shutil
import signal
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve()
sys.path.insert(0, str(HERE.parent))
from net_bench import PROFILES, grouped, harness, impaired_lab, viewer_pid  # noqa: E402
from soak import snapshot_binaries  # noqa: E402

# The files window's layout (96-DPI pixels), as the e2e files tests click it.
LOCAL_ROW_X, FIRST_ROW_Y = 150, 81
SEND = (430, 196)
SIZE = (1280, 800)
NAME = "net-bench.bin"
HEADER = (f"{'profile':12} {'MB':>6} {'s':>8} {'MB/s':>6} {'verified':>9} {'lasted':>6} {'stall s':>7} "
          f"{'resumed':>7} {'via impairer MB':>15} {'load':>11}")


def write_random(path, size):
    """A file of `size` random bytes; returns its SHA-256."""
    h = hashlib.sha256()
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            block = os.urandom(min(left, 1 << 20))
            h.update(block)
            f.write(block)
            left -= len(block)
    return h.hexdigest()


def arrived(inbox):
    """Bytes of the file on the host so far: its partial copy while it
    arrives, the file itself once renamed."""
    sizes = [p.stat().st_size for p in inbox.glob("*.kvxpart")] if inbox.exists() else []
    final = inbox / NAME
    if final.exists():
        sizes.append(final.stat().st_size)
    return max(sizes, default=0)


def allowed_seconds(name, size, floor_kbps):
    cap_bps = PROFILES[name][3]
    rate = cap_bps / 8 / 2 if cap_bps else floor_kbps * 1000
    return 120 + size / rate


def session_up(host, vpid, ended_before):
    return os.path.exists(f"/proc/{vpid}") and host.log.count(r"^\[app\] incoming session ended;") == ended_before


def run_profile(name, size, floor_kbps, say):
    lab, relay = impaired_lab(name, files=True)
    try:
        host = lab.add_app("host", size=SIZE)
        partner = lab.add_app("partner", size=SIZE, extra_args=["--relay"])
        outbox = partner.home / "Desktop" / "Morvanta Remote"
        inbox = host.home / "Desktop" / "Morvanta Remote"
        want = write_random(outbox / NAME, size)

        ended = host.log.count(r"^\[app\] incoming session ended;")
        partner.connect_to(grouped(host.id), host.read_password())
        prompt = host.display.wait_window(name="Morvanta Remote - incoming connection", timeout=60)
        host.display.click(prompt, *harness.PROMPT["accept"])  # file transfer is allowed by default
        viewer = partner.viewer_window(timeout=60)
        harness.wait_until(lambda: " | code " in partner.display.window_name(viewer), 90, "the verified session")
        vpid = harness.wait_until(lambda: viewer_pid(partner.proc.pid), 10, "the viewer process")
        for app in (partner, host):
            app.log.wait_for(r"^\[e2e\] files channel verified$", 120)
            app.log.wait_for(r"^\[result\] FILES PATH = RELAY", 30)
        path = partner.log.search(r"^\[files-ice\] selected pair: .*$").group(0)

        d = partner.display
        d.run("xdotool", "windowfocus", "--sync", viewer, check=False)
        d.key("ctrl+alt+f")
        files = d.wait_window(klass="KVXFiles", timeout=30)
        time.sleep(1.0)  # the local pane lists its folder
        d.run("xdotool", "mousemove", "--window", files, str(LOCAL_ROW_X), str(FIRST_ROW_Y))
        d.run("xdotool", "click", "1")  # the file, the only entry of the default folder
        before = relay.stats()
        load0 = os.getloadavg()[0]
        d.click(files, *SEND)
        t0 = time.monotonic()
        limit = allowed_seconds(name, size, floor_kbps)
        done = re.compile(rf"^\[files\] sent {re.escape(NAME)} (\d+) bytes in ([\d.]+) s .*sha256 verified",
                          re.MULTILINE)
        last_size, last_growth, stall, next_say = 0, t0, 0.0, t0 + 60
        m = None
        while True:
            now = time.monotonic()
            m = done.search(partner.log.text())
            if m or now - t0 > limit or not session_up(host, vpid, ended):
                break
            got = arrived(inbox)
            if got > last_size:
                last_size, last_growth = got, now
            stall = max(stall, now - last_growth)
            if now >= next_say:
                next_say += 60
                say(f"  {name}: {got / 1e6:.0f}/{size / 1e6:.0f} MB after {now - t0:.0f} s, "
                    f"load {os.getloadavg()[0]:.2f}")
            time.sleep(0.5)
        seconds = time.monotonic() - t0
        after = relay.stats()
        received = inbox / NAME
        got = size if m else max(last_size, arrived(inbox))  # a session that ended took the partial copy
        hash_ok = bool(m) and received.exists() and harness.file_digest(received) == want and \
            host.log.count(rf"^\[files\] received {re.escape(NAME)} -> .* \(sha256 ok\)$") == 1
        time.sleep(2)  # a session that the transfer's end took down shows it by now
        lasted = session_up(host, vpid, ended)
        result = dict(
            mb=size / 1e6, seconds=seconds, rate=got / 1e6 / seconds, done=bool(m), verified=hash_ok, lasted=lasted,
            stall=stall, resumed=partner.log.count(r"^\[files\] resuming "), path=path,
            up=after["up"]["bytes"] - before["up"]["bytes"], down=after["down"]["bytes"] - before["down"]["bytes"],
            load=(load0, os.getloadavg()[0]), workdir=lab.workdir,
            failures=[line for line in (partner.log.text() + host.log.text()).splitlines()
                      if re.match(r"^\[files\] (FAILED|connection lost|receiver reported|cannot open|write failed)",
                                  line)])
        for p in (outbox / NAME, received):  # the logs stay, the big files go
            if p.exists():
                p.unlink()
        return result
    finally:
        lab.close()
        relay.close()


def main():
    ap = argparse.ArgumentParser(prog="bench/net/files_bench.py", description=__doc__.split("\n\n")[0])
    ap.add_argument("--mb", type=float, default=200, help="the file's size in MB (10^6 bytes)")
    ap.add_argument("--floor", type=float, default=100, help="kB/s the time allowed assumes without a cap")
    ap.add_argument("profiles", nargs="*", metavar="PROFILE", help="of " + ", ".join(repr(n) for n in PROFILES))
    args = ap.parse_args()
    # A run stopped from outside still stops its apps, displays and relays.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    for name in args.profiles:
        if name not in PROFILES:
            ap.error(f"unknown profile {name!r}")
    size = int(args.mb * 1e6)
    names = args.profiles or list(PROFILES)
    rows, good = [], []
    # A build that relinks the app or the server during the run's many minutes
    # would leave the next profile without them.
    bin_dir = tempfile.mkdtemp(prefix="morvanta-files-bench-bin-")
    snapshot_binaries(bin_dir)

    def say(text):
        print(text, flush=True)

    for name in names:
        say(f"{name}: {args.mb:.0f} MB, up to {allowed_seconds(name, size, args.floor):.0f} s")
        try:
            r = run_profile(name, size, args.floor, say)
        except Exception as e:  # a profile whose session or files channel cannot start is a finding too
            say(f"  {name}: failed: {e} (logs in the newest /tmp/morvanta-e2e-*)")
            rows.append(f"{name:12} failed: {e}")
            good.append(False)
            continue
        good.append(r["verified"] and r["lasted"])
        say(f"  {name}: {r['path']}; logs in {r['workdir']}")
        for line in r["failures"]:
            say(f"  {name}: {line}")
        rows.append(f"{name:12} {r['mb']:6.0f} {r['seconds']:8.1f} {r['rate']:6.2f} "
                    f"{('yes' if r['verified'] else 'NO') + ('' if r['done'] else ' (time up)' if r['lasted'] else ' (ended)'):>9} "
                    f"{'yes' if r['lasted'] else 'NO':>6} {r['stall']:7.1f} {r['resumed']:7} "
                    f"{r['up'] / 1e6:7.0f}/{r['down'] / 1e6:<7.0f} {r['load'][0]:5.2f}-{r['load'][1]:<5.2f}")
        say("  " + HEADER + "\n  " + rows[-1])
    shutil.rmtree(bin_dir, ignore_errors=True)
    say("\n" + HEADER)
    for row in rows:
        say(row)
    say("\n(shared 2-core machine: indicative figures; RTT, loss and cap are what the impairer adds on loopback)")
    return 0 if all(good) else 1


if __name__ == "__main__":
    sys.exit(main())
