"""Plugin hosts of offline renders kept warm between renders: two successive
renders through sandboxed inserts write the bytes the same render writes in
process, and the second takes the hosts the first left warm (no new host
processes); a warm host killed between renders is replaced and the next render
is still right; warm hosts are bounded in count and idle time; and no host,
live or warm, outlives the engine, whether it ends by its input or is killed."""

import math
import os
import signal
import time
import unittest

import test_plugins as tp
from audio_fixtures import audio_clip, read_audio_file, write_project, write_wav
from test_plugins import ended, host_pids

RATE = 44100
FRAMES = RATE // 2
AMPLITUDE = 0.4
# The test gain's normalised value g scales by 2g; one track per gain.
GAINS = (0.1, 0.2, 0.3)
# Long enough for a host started and ended to be reaped by the engine.
WAIT_S = 30


def wait_for(condition, timeout=WAIT_S):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


class OfflineHostsTest(tp.PluginHomeTest):
    VARIANTS = [tp.GAIN]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tone = os.path.join(cls.home, "tone.wav")
        write_wav(cls.tone, RATE, [[AMPLITUDE * math.sin(2 * math.pi * 441 * i / RATE) for i in range(FRAMES)]] * 2,
                  float32=True)

    def setUp(self):
        super().setUp()
        self.project = os.path.join(self.home, "hosts.qnl")
        write_project(self.project, [
            {"id": "t%d" % i, "clips": [audio_clip("c%d" % i, self.tone, 0, FRAMES)],
             "inserts": [{"id": "g%d" % i, "type": self.plugin(tp.GAIN), "params": {"Gain": g}}]}
            for i, g in enumerate(GAINS)])
        self.count = 0

    def engine(self, sandbox=True, **env):
        return self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", QUENLAR_PLUGIN_SANDBOX=None if sandbox else "0",
                                  **env)

    def render(self, e):
        """The bytes of one offline render of the whole project."""
        self.count += 1
        out = os.path.join(self.home, "render-%d.wav" % self.count)
        e.result("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": FRAMES}, timeout=120)
        with open(out, "rb") as f:
            data = f.read()
        # Every gain was applied: the tracks sum to the tone scaled by the sum of 2g.
        peak = max(abs(x) for x in read_audio_file(out)["channels"][0])
        self.assertAlmostEqual(peak, AMPLITUDE * sum(2 * g for g in GAINS), delta=1e-3)
        return data

    def in_process_bytes(self):
        with self.engine(sandbox=False) as e:
            e.result("session.load", {"path": self.project})
            return self.render(e)

    def loaded(self, e):
        e.result("session.load", {"path": self.project})
        return set(host_pids(e))

    def test_successive_renders_match_in_process_and_the_second_starts_no_host(self):
        expected = self.in_process_bytes()
        with self.engine() as e:
            live = self.loaded(e)
            self.assertTrue(live, "the live inserts run in a plugin host")
            self.assertEqual(self.render(e), expected)
            warm = set(host_pids(e)) - live
            self.assertEqual(len(warm), len(GAINS), "each offline instance's host is kept warm")
            self.assertEqual(self.render(e), expected)
            self.assertEqual(set(host_pids(e)), live | warm, "the second render took the warm hosts")
            # A freeze takes them too, and leaves them warm again.
            e.result("session.freezeTrack", {"trackId": "t0", "outDir": self.home}, timeout=120)
            self.assertEqual(set(host_pids(e)), live | warm)

    def test_a_warm_host_that_died_is_replaced_and_the_next_render_is_right(self):
        expected = self.in_process_bytes()
        for killed in (1, len(GAINS)):
            with self.subTest(killed=killed), self.engine() as e:
                live = self.loaded(e)
                self.assertEqual(self.render(e), expected)
                warm = sorted(set(host_pids(e)) - live)
                self.assertEqual(len(warm), len(GAINS))
                victims = warm[:killed]
                for pid in victims:
                    os.kill(pid, signal.SIGKILL)
                self.assertTrue(wait_for(lambda: all(ended(pid) for pid in victims)))
                self.assertEqual(self.render(e), expected)
                now = set(host_pids(e))
                self.assertTrue(now.isdisjoint(victims))
                self.assertEqual(len(now - live), len(GAINS), "the dead hosts were replaced, the rest kept")
                self.assertTrue(set(warm[killed:]) <= now)
                self.assertEqual(e.result("engine.ping", {"nonce": "alive"})["nonce"], "alive")

    def test_warm_hosts_are_bounded_in_count_and_idle_time(self):
        # (settings, warm hosts kept after a render; None: they end after their idle time)
        cases = [({"QUENLAR_PLUGIN_HOST_WARM": "0"}, 0),
                 ({"QUENLAR_PLUGIN_HOST_WARM": "2"}, 2),
                 ({"QUENLAR_PLUGIN_HOST_WARM_SECONDS": "1"}, None)]
        for env, kept in cases:
            with self.subTest(env=env), self.engine(**env) as e:
                live = self.loaded(e)
                self.render(e)
                if kept is None:
                    self.assertTrue(wait_for(lambda: set(host_pids(e)) == live),
                                    "idle warm hosts end after their idle time")
                    self.assertTrue(all(not ended(pid) for pid in live), "the live host serves on")
                else:
                    # Hosts beyond the count end as their instances go, within the render's reply.
                    self.assertTrue(wait_for(lambda: len(set(host_pids(e)) - live) == kept))
                    time.sleep(0.5)
                    self.assertEqual(len(set(host_pids(e)) - live), kept)

    def test_no_host_outlives_the_engine(self):
        for ending in ("input closed", "killed"):
            with self.subTest(ending), self.engine() as e:
                live = self.loaded(e)
                self.render(e)
                hosts = set(host_pids(e))
                self.assertGreater(len(hosts - live), 0)
                if ending == "killed":
                    e.proc.send_signal(signal.SIGKILL)
                    e.wait(30)
                else:
                    self.assertEqual(e.close(60), 0)
                self.assertTrue(wait_for(lambda: all(ended(pid) for pid in hosts)),
                                "a plugin host outlived the engine")


if __name__ == "__main__":
    unittest.main()
