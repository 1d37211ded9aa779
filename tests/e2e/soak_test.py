"""The short form of scripts/soak: a few dozen sessions one after another and
a long session of about a minute between the same two apps. Fails on a
session that was not verified or showed no picture, a password that came
back, a decode failure, a file or clip that did not arrive, and on a real
growth trend in memory or descriptors (a steady rise over the cycles, not
the noise of one sample)."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import soak  # noqa: E402

CYCLES = int(os.environ.get("MORVANTA_SOAK_CYCLES", "20"))
LONG_SECONDS = float(os.environ.get("MORVANTA_SOAK_SECONDS", "60"))
# Cycles before the trend is measured: the first sessions load libraries,
# start the peer library's lasting threads and fill allocator caches.
WARMUP = 5
# Growth per session above this fails. A session's large buffers (encoder,
# frames) are tens of MB, so keeping one of them per session is far above
# it; the host app still grows by about 1.4 MB a session over its first
# dozens of sessions (allocator arenas and Qt's caches filling), which stays
# below. Each run prints its figures.
RSS_KB_PER_CYCLE = 3072
# Descriptors go back to the same count after every session when nothing
# leaks; a few may be in flight at a sample (a closing socket, a log).
FDS_SLACK = 3


class SoakTest(unittest.TestCase):
    def setUp(self):
        for tool in ("Xvfb", "xdotool", "xclip", "xterm", "xclock", "turnserver"):
            if not shutil.which(tool):
                self.fail(tool + " is not installed")
        # Copies of the binaries: a build elsewhere in the tree must not
        # replace the app under a run this long.
        self.bin_dir = tempfile.mkdtemp(prefix="morvanta-soak-bin-")
        soak.snapshot_binaries(self.bin_dir)
        self.lab = harness.Lab()
        self.pair = soak.Pair(self.lab)

    def tearDown(self):
        result = self._outcome.result
        failed = any(test is self for test, _ in result.failures + result.errors)
        self.lab.close()
        shutil.rmtree(self.bin_dir, ignore_errors=True)
        if failed:
            for log in [self.lab.server.log] + [app.log for app in self.lab.apps]:
                print(f"----- {log.path}\n" + "\n".join(log.text().splitlines()[-60:]))
            print("kept in", self.lab.workdir)
        else:
            shutil.rmtree(self.lab.workdir, ignore_errors=True)

    def assert_no_trend(self, samples, names, skip, per_step_kb, steps_name):
        for name in names:
            rss, fds = soak.growth(samples, name, "rss", skip), soak.growth(samples, name, "fds", skip)
            self.assertIsNotNone(rss, name)
            self.assertLessEqual(rss["slope"], per_step_kb,
                                 f"{name}'s memory grows {rss['slope']:.0f} kB per {steps_name} "
                                 f"({rss['first']} -> {rss['last']} kB)")
            self.assertLessEqual(fds["last"], fds["first"] + FDS_SLACK,
                                 f"{name}'s descriptors grew from {fds['first']} to {fds['last']}")

    def test_sessions_one_after_another_then_a_long_one_stay_verified_and_flat(self):
        churn = soak.churn(self.pair, CYCLES, picture_seconds=1.0)
        soak.report_churn(churn, WARMUP)
        self.assertEqual(churn["problems"], [])
        self.assertEqual(len(churn["times"]), CYCLES)
        self.assertEqual(len(set(self.pair.passwords)), CYCLES, "a new password for every session")
        self.assert_no_trend(churn["samples"], ("server", "host", "partner"), WARMUP, RSS_KB_PER_CYCLE, "session")

        long = soak.long_session(self.pair, LONG_SECONDS, sample_every=5, clip_every=15, files_every=45,
                                 file_size=1 << 20)
        soak.report_long(long, 20)
        self.assertEqual(long["problems"], [])
        self.assertGreaterEqual(long["clips"], int(LONG_SECONDS // 15) - 1)
        self.assertEqual(long["files"], 2 * (1 + int((LONG_SECONDS - 1) // 45)))
        # Within a minute a leak shows only as a steep rise: 100 MB an hour is 28 kB a second.
        skip = sum(1 for s in long["samples"] if s["t"] < 20)
        for name in ("server", "host", "partner", "viewer"):
            fds = soak.growth(long["samples"], name, "fds", skip)
            self.assertLessEqual(fds["last"], fds["first"] + FDS_SLACK, f"{name}'s descriptors in the long session")


if __name__ == "__main__":
    unittest.main()
