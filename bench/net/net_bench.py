"""Sessions over impaired links: a relay-only viewer and host whose TURN
traffic crosses bench/net/impair.py in front of coturn, so that every media
datagram crosses the impairer twice on its way (viewer ↔ relay, relay ↔ host)
and signalling stays clean. For each link profile it runs the session bench's
activities (typing, scrolling text, a window drag, full-screen motion) and
then key presses in the viewer window, and prints one row per profile:

  lasts        whether the session was still up at the end
  fps          frames shown per second (mean of the phases; motion alone)
  Mbit/s       the picture's bit rate (mean of the phases; the highest second)
  keys         key presses painted / pressed (a press whose picture had not
               come before the viewer closed counts as not painted)
  key p50/p99  input-to-screen latency of a painted key press (until the
               first frame the host captured after it is painted), and p50
               less the profile's round trip
  lag p50/p99  capture-to-paint time of the frames painted during the phases
               (a queue that grows shows here)
  max gap      the longest time without a painted frame during the phases
  target cuts  how often the host's stream lowered its target bit rate
  health       the viewer's picture-health requests (fallbacks, key frames)

    python3 bench/net/net_bench.py [SECONDS_PER_PHASE] [PROFILE ...]
Needs a release build with the benches (MORVANTA_BUILD_DIR, default
build/release). Figures from a shared 2-core machine are indicative."""

import os
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve()
sys.path.insert(0, str(HERE.parents[2] / "tests" / "e2e"))
sys.path.insert(0, str(HERE.parents[1] / "session"))
sys.path.insert(0, str(HERE.parent))
import harness  # noqa: E402
from impair import ImpairRelay, Link  # noqa: E402
from session_bench import LINE, grouped, press_keys_in_viewer, viewer_pid  # noqa: E402

SIZE = (1280, 800)
PHASES = [("typing", "typing"), ("scrolling text", "scrolling"), ("window drag", "dragging"),
          ("full-screen motion", "video")]

# name: round trip ms, loss per direction, jitter ms, cap bit/s
PROFILES = {
    "good Wi-Fi": (20, 0.005, 0, 0),
    "far": (120, 0.01, 0, 0),
    "bad": (200, 0.03, 30, 0),
    "thin": (60, 0.0, 0, 4_000_000),
}


def links(rtt_ms, loss, jitter_ms, rate_bps):
    """One crossing's link: a round trip crosses the impairer four times and
    each direction twice, so each crossing takes a quarter of the round trip
    and enough loss that two crossings lose `loss`."""
    per_crossing_loss = 1 - (1 - loss) ** 0.5
    link = Link(delay_ms=rtt_ms / 4, jitter_ms=jitter_ms / 2, loss=per_crossing_loss, rate_bps=rate_bps,
                queue_ms=100)
    return link, link


def impaired_lab(name, files=False):
    """A lab whose server hands out the impairer, set to profile `name`, as
    its TURN relay; with `files` also as the files connection's relay (which
    otherwise has servers of its own: the viewer a public STUN server, the
    host none). Returns (lab, relay); the caller closes both."""
    rtt, loss, jitter, rate = PROFILES[name]
    lab = harness.Lab()
    relay = None
    try:
        server = lab.server
        relay = ImpairRelay(tuple_address(server.turn_addr), *links(rtt, loss, jitter, rate))
        server.stop()
        server.turn_addr = relay.address()
        if files:
            server.extra_args += ["--files-turn", f"turn:{relay.address()}?transport=udp"]
        server.start(server.port)
    except Exception:
        lab.close()
        if relay:
            relay.close()
        raise
    return lab, relay


def run_profile(name, seconds, presses):
    rtt = PROFILES[name][0]
    lab, relay = impaired_lab(name)
    try:
        host = lab.add_app("host", size=SIZE)
        paint_file = lab.workdir / "paint-latency.txt"
        partner = lab.add_app("partner", size=SIZE, extra_args=["--relay"],
                              extra_env={"MORVANTA_PAINT_LATENCY_FILE": str(paint_file)})
        partner.connect_to(grouped(host.id), host.read_password())
        prompt = host.display.wait_window(name="Morvanta Remote - incoming connection", timeout=30)
        host.display.click(prompt, *harness.PROMPT["accept"])
        viewer = partner.viewer_window()
        harness.wait_until(lambda: " | code " in partner.display.window_name(viewer), 60, "the verified session")
        host.log.wait_for(r"^\[result\] PATH = RELAY", 60)
        vpid = harness.wait_until(lambda: viewer_pid(partner.proc.pid), 10, "the viewer process")
        host.log.wait_for(r"^\[host\] \d+ fps", 30)

        activity = harness.build_dir() / "bench" / "host" / "bench_activity"
        phase_fps, phase_mbps, peak, windows = {}, {}, 0.0, []
        for label, kind in PHASES:
            proc = subprocess.Popen([str(activity), kind], env=host.display.env_all(), stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                if proc.stdout.readline().strip() != b"started":
                    raise RuntimeError(f"bench_activity {kind} did not start")
                before = len(LINE.findall(partner.log.text()))
                t0 = time.monotonic()
                w0 = time.time()
                time.sleep(seconds)
                windows.append((w0, time.time()))
                rows = LINE.findall(partner.log.text())[before:]
                elapsed = time.monotonic() - t0
            finally:
                proc.stdin.close()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            phase_fps[label] = sum(int(r[0]) for r in rows) / elapsed
            phase_mbps[label] = sum(float(r[2]) for r in rows) / elapsed
            peak = max([peak] + [float(r[2]) for r in rows])
            time.sleep(1)
        recorder, stamps = press_keys_in_viewer(host, partner, viewer, presses)
        lasted = os.path.exists(f"/proc/{vpid}") and host.log.count(r"^\[app\] incoming session ended;") == 0
        partner.display.close_window(viewer)
        harness.wait_until(lambda: paint_file.exists(), 30, "the paint latencies")
        harness.stop_process(recorder)
        samples = [tuple(map(int, line.split())) for line in paint_file.read_text().split("\n") if line.strip()]
        per_press = sorted(ms for ms in input_to_screen(stamps, samples) if ms is not None)

        targets = [int(t) for t in re.findall(r"^\[host\] \d+ fps, \d+ kbps, target (\d+) kbps", host.log.text(),
                                              re.MULTILINE)]
        cuts = sum(1 for a, b in zip(targets, targets[1:]) if b < a)
        health = (host.log.count(r"^\[host\] viewer cannot show the video") +
                  partner.log.count(r"^\[viewer\] video not decodable"))
        return dict(lasted=lasted, fps=statistics.mean(phase_fps.values()), motion_fps=phase_fps["full-screen motion"],
                    mbps=statistics.mean(phase_mbps.values()), peak=peak, keys=len(stamps), painted=len(per_press),
                    p50=pct(per_press, 0.5), p99=pct(per_press, 0.99), rtt=rtt, cuts=cuts,
                    min_target=min(targets) if targets else 0, health=health, relay=relay.stats(),
                    gap=longest_gap_ms(samples, windows), lag=lag_ms(samples, windows))
    finally:
        lab.close()
        relay.close()


def input_to_screen(stamps, samples, limit_ms=30000):
    """For each press, the milliseconds until the first painted frame that the
    host captured after the press (a repeat or a refresh of the old picture
    that arrives meanwhile does not count); None when none came within the limit."""
    captured = sorted((at - lat, at) for at, lat in samples)
    out = []
    for t in stamps:
        us = t * 1e6
        later = [at for cap, at in captured if cap >= us]
        first = min(later) if later else None
        out.append((first - us) / 1000 if first is not None and first - us < limit_ms * 1000 else None)
    return out


def lag_ms(samples, windows):
    """Capture-to-paint times of the frames painted during the phases, sorted."""
    return sorted(lat / 1000 for at, lat in samples if any(w0 * 1e6 <= at <= w1 * 1e6 for w0, w1 in windows))


def longest_gap_ms(samples, windows):
    """The longest time without a painted frame inside the activity phases."""
    paints = sorted(at for at, _ in samples)
    gap = 0.0
    for w0, w1 in windows:
        inside = [w0 * 1e6] + [at for at in paints if w0 * 1e6 <= at <= w1 * 1e6] + [w1 * 1e6]
        gap = max([gap] + [(b - a) / 1000 for a, b in zip(inside, inside[1:])])
    return gap


def tuple_address(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def pct(values, q):
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")


def main():
    args = sys.argv[1:]
    seconds = float(args.pop(0)) if args and re.fullmatch(r"[\d.]+", args[0]) else 10
    names = args or list(PROFILES)
    print(f"{'profile':12} {'lasts':>5} {'fps':>5} {'motion':>6} {'Mbit/s':>6} {'peak':>5} {'keys':>6} "
          f"{'p50 ms':>7} {'p99 ms':>7} {'p50-RTT':>7} {'lag p50':>7} {'lag p99':>7} {'max gap':>7} {'cuts':>4} "
          f"{'min kbps':>8} {'health':>6}  loss up/down")
    for name in names:
        try:
            r = run_profile(name, seconds, max(12, int(seconds * 1.5)))
        except Exception as e:  # a profile that cannot even start a session is a finding too
            print(f"{name:12} failed: {e}", flush=True)
            continue
        s = r["relay"]
        print(f"{name:12} {'yes' if r['lasted'] else 'NO':>5} {r['fps']:5.1f} {r['motion_fps']:6.1f} {r['mbps']:6.2f} "
              f"{r['peak']:5.2f} {r['painted']:>2}/{r['keys']:<3} {r['p50']:7.0f} {r['p99']:7.0f} "
              f"{r['p50'] - r['rtt']:7.0f} {pct(r['lag'], 0.5):7.0f} {pct(r['lag'], 0.99):7.0f} {r['gap']:7.0f} "
              f"{r['cuts']:4} {r['min_target']:8} {r['health']:6}  "
              f"{s['up']['lost'] + s['up']['queue_drops']}/{s['up']['sent']} "
              f"{s['down']['lost'] + s['down']['queue_drops']}/{s['down']['sent']}", flush=True)
    print("\n(shared 2-core machine: indicative figures; RTT, loss and cap are what the impairer adds on loopback)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
