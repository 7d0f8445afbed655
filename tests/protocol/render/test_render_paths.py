"""Every render path gives the same samples for one range: a session with
track gain and pan automation, post- and pre-fader sends into buses, and bus
gain and pan automation, rendered by render.offline from two starts, by
render.export (32-bit float, no dither) and by render.exportStems. The paths
cut the range into blocks of different sizes at different places; the mix of a
sample depends on that sample's position only, so they agree bit for bit (the
stems up to the order in which their float sums are taken)."""

import json
import math
import os
import random
import shutil
import tempfile
import unittest

from audio_fixtures import audio_clip, read_audio_file, write_wav
from quenlar_client import Engine

RATE = 44100
FRAMES = 30000


def lane(owner, param, points):
    return {"ownerId": owner, "param": param, "enabled": True,
            "points": [{"time": t, "value": v} for t, v in points]}


def make_project(directory):
    sine_l = [0.5 * math.sin(2 * math.pi * 220 * n / RATE) for n in range(FRAMES)]
    sine_r = [0.4 * math.sin(2 * math.pi * 330 * n / RATE + 1.0) for n in range(FRAMES)]
    rng = random.Random(58)
    noise = [rng.uniform(-0.4, 0.4) for _ in range(FRAMES)]
    sine = os.path.join(directory, "sine.wav")
    mono = os.path.join(directory, "noise.wav")
    write_wav(sine, RATE, [sine_l, sine_r], float32=True)
    write_wav(mono, RATE, [noise], float32=True)
    tracks = [
        {"id": "a", "name": "A", "gain": 1.0, "pan": 0.0,
         "clips": [audio_clip("ca", sine, 0, FRAMES)],
         "sends": [{"busId": "fx", "gain": 0.6, "preFader": False},
                   {"busId": "room", "gain": 0.3, "preFader": True}]},
        {"id": "b", "name": "B", "gain": 0.8, "pan": 0.0, "output": "room",
         "clips": [audio_clip("cb", mono, 300, FRAMES - 600)],
         "sends": [{"busId": "fx", "gain": 0.5, "preFader": False}]},
    ]
    buses = [
        {"id": "fx", "gain": 1.0, "pan": 0.0, "sends": [{"busId": "room", "gain": 0.4, "preFader": False}]},
        {"id": "room", "gain": 0.7, "pan": 0.2},
    ]
    lanes = [
        # Points between block boundaries of every path, and steep ramps.
        lane("a", "gain", [(100, 0.1), (5000, 1.3), (9001, 0.2), (17777, 1.0), (29000, 0.05)]),
        lane("a", "pan", [(0, -0.9), (14000, 0.8), (23000, -0.2)]),
        lane("b", "gain", [(2500, 0.0), (12345, 1.1), (27000, 0.4)]),
        lane("fx", "gain", [(0, 0.3), (7000, 1.2), (20000, 0.5)]),
        lane("fx", "pan", [(4000, 0.6), (25000, -0.6)]),
    ]
    path = os.path.join(directory, "paths.qnl")
    with open(path, "w") as f:
        json.dump({"schemaVersion": 24, "sampleRate": RATE, "tracks": tracks, "buses": buses,
                   "masterGain": 0.9, "automationLanes": lanes}, f)
    return path


class RenderPathsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-paths-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = {"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")}

    def channels(self, path):
        audio = read_audio_file(path)
        self.assertTrue(audio["float"])
        self.assertEqual(audio["bits"], 32)
        return audio["channels"]

    def assert_same(self, got, want, offset, what):
        """got[c][i] == want[c][offset + i] for every sample of got."""
        for c in range(2):
            self.assertEqual(len(got[c]) + offset, len(want[c]), what)
            bad = [i for i in range(len(got[c])) if got[c][i] != want[c][offset + i]]
            self.assertEqual(bad[:5], [], "%s, channel %d: %d samples differ, the first at %s: %r against %r" % (
                what, c, len(bad), [offset + i for i in bad[:5]],
                [got[c][i] for i in bad[:5]], [want[c][offset + i] for i in bad[:5]]))

    def test_every_render_path_gives_the_same_samples(self):
        project = make_project(self.dir)
        out = lambda name: os.path.join(self.dir, name)
        with Engine(env=self.env) as e:
            e.result("session.load", {"path": project})
            whole = e.result("render.offline", {"outPath": out("whole.wav"), "startSample": 0,
                                                "lengthSamples": FRAMES}, timeout=120)
            self.assertEqual(whole["samplesWritten"], FRAMES)
            ref = self.channels(out("whole.wav"))
            # The mix is not silent and the automation moves it.
            self.assertGreater(max(abs(x) for x in ref[0]), 0.1)
            self.assertGreater(max(abs(x) for x in ref[1]), 0.1)

            for start in (1000, 4097):
                with self.subTest(path="render.offline", start=start):
                    e.result("render.offline", {"outPath": out("from-%d.wav" % start), "startSample": start,
                                                "lengthSamples": FRAMES - start}, timeout=120)
                    self.assert_same(self.channels(out("from-%d.wav" % start)), ref, start,
                                     "render.offline from %d" % start)

            with self.subTest(path="render.export"):
                reply = e.result("render.export", {"outPath": out("export.wav"), "bitDepth": 32, "dither": False,
                                                   "startSample": 0, "lengthSamples": FRAMES}, timeout=120)
                self.assertFalse(reply["dither"])
                self.assert_same(self.channels(out("export.wav")), ref, 0, "render.export")

            with self.subTest(path="render.exportStems"):
                reply = e.result("render.exportStems", {"outDir": out("stems"), "bitDepth": 32, "dither": False,
                                                        "startSample": 0, "lengthSamples": FRAMES}, timeout=120)
                self.assertEqual([s["trackId"] for s in reply["stems"]], ["a", "b"])
                stems = [self.channels(s["outPath"]) for s in reply["stems"]]
                # Each stem is its track's share of the whole mix (solo in place:
                # its route, sends and buses included), so the stems add up to the
                # mix. The mix adds the tracks' shares into the buses and the master
                # in another order than this sum does: a mix sample passes through
                # at most 12 float additions and products of values below 4, each
                # off by at most half a unit in the last place (2^-24 relative), so
                # the two sums differ by less than 2 x 12 x 4 x 2^-24 < 6e-6.
                tolerance = 2 * 12 * 4 * 2.0 ** -24
                for c in range(2):
                    worst = max(abs(stems[0][c][n] + stems[1][c][n] - ref[c][n]) for n in range(FRAMES))
                    self.assertLess(worst, tolerance, "channel %d" % c)
                # Each stem carries sound of its own.
                for stem in stems:
                    self.assertGreater(max(abs(x) for x in stem[0]), 0.05)


if __name__ == "__main__":
    unittest.main()
