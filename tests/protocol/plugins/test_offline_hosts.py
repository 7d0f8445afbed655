"""Plugin hosts of offline renders made ready when sandboxed inserts are loaded
and kept warm between renders: renders through sandboxed inserts write the
bytes the same render writes in process, the first takes the hosts readied at
load and the second those the first left warm (no new host processes); a warm
host killed or stopped between renders is replaced and the next render is still right;
warm hosts are bounded in count and idle time and end when no insert could
use them; and no host, live or warm, outlives the engine, whether it ends by
its input or is killed."""

import math
import os
import signal
import time
import unittest

import test_plugins as tp
from audio_fixtures import audio_clip, read_audio_file, write_project, write_wav
from test_plugins import ended, host_pids, stop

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

    def loaded(self, e, ready=len(GAINS)):
        """The live hosts once the project is loaded and `ready` offline hosts (None: any) wait for its renders."""
        e.result("session.load", {"path": self.project})
        self.assertTrue(wait_for(lambda: len(host_pids(e, "offline")) == ready if ready is not None
                                 else host_pids(e, "offline")), "a host is readied for each sandboxed insert")
        return set(host_pids(e))

    def test_renders_take_the_readied_hosts_and_match_in_process(self):
        expected = self.in_process_bytes()
        with self.engine() as e:
            live = self.loaded(e)
            self.assertTrue(live, "the live inserts run in a plugin host")
            ready = set(host_pids(e, "offline"))
            self.assertTrue(live.isdisjoint(ready))
            self.assertEqual(self.render(e), expected)
            self.assertEqual(set(host_pids(e, "offline")), ready, "the first render took the readied hosts")
            self.assertEqual(self.render(e), expected)
            self.assertEqual(set(host_pids(e, "all")), live | ready, "the second render took them again")
            # A freeze takes them too, and leaves them warm again.
            e.result("session.freezeTrack", {"trackId": "t0", "outDir": self.home}, timeout=120)
            self.assertEqual(set(host_pids(e, "all")), live | ready)
            e.result("session.clear")
            self.assertTrue(wait_for(lambda: host_pids(e, "all") == []), "no host waits for a cleared session")
            self.assertEqual(e.result("engine.ping", {"nonce": "alive"})["nonce"], "alive")

    def test_a_warm_host_that_died_or_stopped_is_replaced_and_the_next_render_is_right(self):
        # (what happens to the warm hosts just before the render, how many of them)
        cases = [(how, count) for how in ("killed", "stopped") for count in (1, len(GAINS))]
        expected = self.in_process_bytes()
        for how, count in cases:
            with self.subTest(how=how, count=count), self.engine() as e:
                self.loaded(e)
                self.assertEqual(self.render(e), expected)
                warm = host_pids(e, "offline")
                self.assertEqual(len(warm), len(GAINS))
                victims = warm[:count]
                try:
                    for pid in victims:
                        if how == "killed":
                            os.kill(pid, signal.SIGKILL)
                        else:
                            stop(pid)
                    if how == "killed":
                        self.assertTrue(wait_for(lambda: all(ended(pid) for pid in victims)))
                    self.assertEqual(self.render(e), expected)
                    # A lost host is ended by the engine: at once when a render finds it
                    # not answering, else when the hosts coming back warm leave no place for it.
                    self.assertTrue(wait_for(lambda: all(ended(pid) for pid in victims)), "the lost hosts end")
                    self.assertTrue(wait_for(lambda: len(host_pids(e, "offline")) == len(GAINS)),
                                    "the lost hosts were replaced")
                    self.assertTrue(set(warm[count:]) <= set(host_pids(e, "offline")), "the rest kept")
                    self.assertEqual(e.result("engine.ping", {"nonce": "alive"})["nonce"], "alive")
                finally:
                    for pid in victims:
                        if not ended(pid):
                            os.kill(pid, signal.SIGCONT)

    def test_warm_hosts_are_bounded_in_count_and_idle_time(self):
        # (settings, hosts readied at load and kept after a render; None: they end after their idle time)
        cases = [({"QUENLAR_PLUGIN_HOST_WARM": "0"}, 0),
                 ({"QUENLAR_PLUGIN_HOST_WARM": "2"}, 2),
                 ({"QUENLAR_PLUGIN_HOST_WARM_SECONDS": "1"}, None)]
        for env, kept in cases:
            with self.subTest(env=env), self.engine(**env) as e:
                # Readied hosts that idle for a second may end before the last is readied.
                live = self.loaded(e, kept)
                if kept is None:
                    self.assertTrue(wait_for(lambda: host_pids(e, "offline") == []),
                                    "idle readied hosts end after their idle time")
                    time.sleep(1.5)
                    self.assertEqual(host_pids(e, "offline"), [], "a host that idled out is not readied again")
                self.render(e)
                if kept is None:
                    self.assertTrue(wait_for(lambda: host_pids(e, "offline") == []),
                                    "idle warm hosts end after their idle time")
                    self.assertTrue(all(not ended(pid) for pid in live), "the live host serves on")
                else:
                    # Hosts beyond the count end as their instances go, within the render's reply.
                    self.assertTrue(wait_for(lambda: len(host_pids(e, "offline")) == kept))
                    time.sleep(0.5)
                    self.assertEqual(len(host_pids(e, "offline")), kept)

    def test_no_host_outlives_the_engine(self):
        for ending in ("input closed", "killed"):
            with self.subTest(ending), self.engine() as e:
                live = self.loaded(e)
                self.render(e)
                hosts = set(host_pids(e, "all"))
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
