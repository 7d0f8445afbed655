"""Sandboxed plugins in the engine's graph, through the real binary with the
plugin host program beside it: a sandboxed effect renders exactly what the
same effect renders in process, alone or on several tracks; a host killed
while playing leaves the engine serving and the insert passing audio through,
reported missing; a host stopped
with SIGSTOP passes blocks through after the long, then the short deadline and
is waited for no more after 400 misses in a row, never shown missing for
being stopped, and plays again once resumed; an offline render or track freeze whose
plugin host died fails ("QNL-PLUGIN-0004"), leaves no file and logs an
"engine.sandbox" warning."""

import json
import math
import os
import signal
import time
import unittest

import test_plugins as tp
from quenlar_client import wait_until
from test_plugins import ended, host_pids, stop
from audio_fixtures import audio_clip, read_audio_file, write_project, write_wav

RATE = 44100
DC = 0.5
GAIN_UP = 0.75  # the test gain's normalised value: 0.75 of its 0..2 range scales by 1.5


class SandboxedPluginsTest(tp.PluginHomeTest):
    VARIANTS = [tp.GAIN, tp.DELAY]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Long enough for the 400 and more blocks of 512 samples the stopped host misses.
        cls.dc = os.path.join(cls.home, "dc.wav")
        write_wav(cls.dc, RATE, [[DC] * (6 * RATE)], float32=True)
        # Two channels that differ, so a swap or a lost channel shows.
        frames = RATE // 2
        cls.tone = os.path.join(cls.home, "tone.wav")
        write_wav(cls.tone, RATE, [[0.4 * math.sin(2 * math.pi * 441 * i / RATE) for i in range(frames)],
                                   [0.3 * math.sin(2 * math.pi * 882 * i / RATE) for i in range(frames)]],
                  float32=True)

    def engine(self, sandbox=True):
        return self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", QUENLAR_PLUGIN_SANDBOX=None if sandbox else "0")

    def load(self, e, clip, inserts, length=RATE // 2):
        path = os.path.join(self.home, "sandbox.qnl")
        write_project(path, [{"id": "t", "clips": [audio_clip("c", clip, 0, length)], "inserts": inserts}])
        return e.result("session.load", {"path": path})["tracks"][0]

    def pump(self, e, blocks):
        return e.result("audio.testPump", {"blocks": blocks})["channelPeaks"]

    def insert_missing(self, e):
        return e.result("session.getState")["tracks"][0]["inserts"][0]["missing"]

    def becomes_missing(self, e):
        """Whether the insert reports missing within a few seconds (liveness is
        asked of the system at most every half second)."""
        deadline = time.monotonic() + 5
        while not self.insert_missing(e):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def test_a_sandboxed_effect_renders_what_it_renders_in_process(self):
        inserts = [{"id": "d", "type": self.plugin(tp.DELAY)},
                   {"id": "g", "type": self.plugin(tp.GAIN), "params": {"Gain": 0.3}}]
        rendered = {}
        for sandbox in (False, True):
            with self.engine(sandbox) as e:
                track = self.load(e, self.tone, inserts)
                self.assertEqual([i["missing"] for i in track["inserts"]], [False, False])
                self.assertEqual(track["pathLatencySamples"], 256)
                self.assertEqual(bool(host_pids(e)), sandbox)
                out = os.path.join(self.home, "render-%s.wav" % sandbox)
                e.result("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": RATE // 2},
                         timeout=120)
                rendered[sandbox] = read_audio_file(out)["channels"]
        in_process, sandboxed = rendered[False], rendered[True]
        self.assertEqual(sandboxed, in_process)
        # Not silence: the delayed, scaled tone (gain 0.3 of 0..2 = 0.6).
        self.assertAlmostEqual(max(abs(x) for x in in_process[0]), 0.4 * 0.6, delta=1e-3)
        self.assertAlmostEqual(max(abs(x) for x in in_process[1]), 0.3 * 0.6, delta=1e-3)

    def test_tracks_rendered_through_offline_hosts_of_their_own_match_in_process(self):
        # Three tracks of the same tone, each through a gain of its own (g of 0..2 scales by 2g), and a
        # length that ends in a part block: every offline instance gets a host of its own, which takes
        # the blocks in runs. The first track's gain is automated (a change at every block of a run)
        # and followed by a built-in gain and a second plugin gain; the render runs with one mix thread
        # and with the default pool.
        gains = (0.1, 0.2, 0.3)
        length = RATE // 2 - 123
        path = os.path.join(self.home, "tracks.qnl")
        tracks = [{"id": "t%d" % i, "clips": [audio_clip("c%d" % i, self.tone, 0, RATE // 2)],
                   "inserts": [{"id": "g%d" % i, "type": self.plugin(tp.GAIN), "params": {"Gain": g}}]}
                  for i, g in enumerate(gains)]
        tracks[0]["inserts"] += [{"id": "b0", "type": "gain"},
                                 {"id": "h0", "type": self.plugin(tp.GAIN), "params": {"Gain": 0.4}}]
        write_project(path, tracks)
        rendered = {}
        for sandbox in (False, True):
            for threads in ("1", None):
                with self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", QUENLAR_MIX_THREADS=threads,
                                        QUENLAR_PLUGIN_SANDBOX=None if sandbox else "0") as e:
                    e.result("session.load", {"path": path})
                    lane = e.result("session.addAutomationLane", {"ownerId": "t0", "param": "insert:g0:0"})["laneId"]
                    e.result("session.setAutomationPoint", {"laneId": lane, "timeSample": 0, "value": 0.05})
                    e.result("session.setAutomationPoint", {"laneId": lane, "timeSample": length, "value": 0.45})
                    out = os.path.join(self.home, "tracks-%s-%s.wav" % (sandbox, threads))
                    e.result("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": length},
                             timeout=120)
                    rendered[sandbox, threads] = read_audio_file(out)["channels"]
        in_process = rendered[False, "1"]
        self.assertEqual(len(in_process[0]), length)
        for key, channels in rendered.items():
            mismatches = sum(a != b for ours, theirs in zip(channels, in_process) for a, b in zip(ours, theirs))
            self.assertEqual(mismatches, 0, key)
        # The automated gain is heard: the last tenth louder than the first.
        tenth = length // 10
        first = max(abs(x) for x in in_process[0][:tenth])
        last = max(abs(x) for x in in_process[0][-tenth:])
        self.assertGreater(last, 1.2 * first)

    def test_a_killed_host_leaves_the_engine_serving_and_the_insert_passing_audio(self):
        with self.engine() as e:
            self.load(e, self.dc, [{"id": "g", "type": self.plugin(tp.GAIN), "params": {"Gain": GAIN_UP}}])
            e.result("transport.play")
            self.assertAlmostEqual(self.pump(e, 10)[0], DC * 1.5, places=6)
            self.assertFalse(self.insert_missing(e))
            (host,) = host_pids(e)
            os.kill(host, signal.SIGKILL)
            deadline = time.monotonic() + 10
            while not ended(host) and time.monotonic() < deadline:
                time.sleep(0.01)
            # Every block from now on passes through untouched.
            self.assertEqual(self.pump(e, 20), [DC, DC])
            self.assertTrue(self.becomes_missing(e))
            self.assertEqual(self.pump(e, 20), [DC, DC])
            self.assertEqual(e.result("engine.ping", {"nonce": "alive"})["nonce"], "alive")
            self.assertIsNone(e.proc.poll())

    def test_a_stopped_host_misses_blocks_and_plays_again_once_resumed(self):
        with self.engine() as e:
            self.load(e, self.dc, [{"id": "g", "type": self.plugin(tp.GAIN), "params": {"Gain": GAIN_UP}}],
                      6 * RATE)
            e.result("transport.play")
            self.assertAlmostEqual(self.pump(e, 5)[0], DC * 1.5, places=6)
            (host,) = host_pids(e)
            stop(host)
            try:
                # The first two misses each wait the healthy deadline of 50 ms.
                for _ in range(2):
                    started = time.monotonic()
                    self.assertEqual(self.pump(e, 1), [DC, DC])
                    self.assertGreaterEqual(time.monotonic() - started, 0.05)
                # From the second miss on the deadline is 0.2 ms: 100 blocks take
                # less than the 5 s they would take if each still waited 50 ms.
                started = time.monotonic()
                self.assertEqual(self.pump(e, 100), [DC, DC])
                self.assertLess(time.monotonic() - started, 100 * 0.05)
                self.assertEqual(self.pump(e, 297), [DC, DC])
                self.assertFalse(self.insert_missing(e), "399 misses in a row")
                # Past the 400th miss no block waits for it, and a stopped host is not ended for that.
                self.assertEqual(self.pump(e, 20), [DC, DC])
                self.assertFalse(self.insert_missing(e), "a stopped host is not given up")
            finally:
                os.kill(host, signal.SIGCONT)
            # Resumed, it answers the block still out and plays again.
            played = wait_until(lambda: self.pump(e, 1)[0], lambda peak: abs(peak - DC * 1.5) < 1e-6, timeout=30)
            self.assertAlmostEqual(played, DC * 1.5, places=6)
            self.assertFalse(self.insert_missing(e))

    def test_a_render_whose_plugin_host_died_fails_and_warns(self):
        out = os.path.join(self.home, "crashed.wav")
        frozen_dir = os.path.join(self.home, "frozen")
        # Each offline render, with the files it must not leave: the render and a track freeze.
        renders = [("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": RATE // 2},
                    lambda: [out] if os.path.exists(out) else []),
                   ("session.freezeTrack", {"trackId": "t", "outDir": frozen_dir},
                    lambda: os.listdir(frozen_dir) if os.path.isdir(frozen_dir) else [])]
        crash = os.path.join(self.control, "block.crash")
        for method, params, written in renders:
            with self.subTest(method), self.engine() as e:
                self.load(e, self.dc, [{"id": "g", "type": self.plugin(tp.GAIN), "params": {"Gain": GAIN_UP}}])
                # Only the render's own host crashes: the file appears after the live instance was made.
                open(crash, "w").close()
                try:
                    error = e.error(method, params, timeout=120)
                finally:
                    os.remove(crash)
                self.assertEqual(error["code"], "QNL-PLUGIN-0004")
                self.assertIn("(t), insert g (", error["message"])
                self.assertEqual(written(), [])
                self.assertEqual(e.result("engine.ping", {"nonce": "alive"})["nonce"], "alive")
                e.close()
                warnings = [json.loads(line) for line in e.stderr_lines() if '"engine.sandbox"' in line]
                self.assertTrue(any(w["level"] == "warn" and w["msg"].startswith(method + " finished with ")
                                    for w in warnings), warnings)

if __name__ == "__main__":
    unittest.main()
