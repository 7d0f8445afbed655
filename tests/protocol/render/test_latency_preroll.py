"""Every offline job hears at its start what playback from earlier hears
there, through latent paths: a track through the built-in "latency"
processor (1, 64 and 8192 samples), through the test delay plugin (256), into
a bus with a latent insert, and into a latent master insert. Each path renders
once from far before its clip; "render.offline", "render.export",
"render.exportStems", "analysis.run" and "analysis.compare" from 0, from 1 and
from inside the clip must give exactly that render's samples (the analyses:
its peak and mean square) over the same range, and a track frozen with its
latency in its own chain exactly that render from 0. In process and
sandboxed."""

import json
import math
import os
import random
import shutil
import unittest

from audio_fixtures import assert_same_samples, audio_clip, float_channels, write_wav
from test_plugins import DELAY, PluginHomeTest

RATE = 44100
CLIP = 20000
END = 26000          # the ranges end here, past the clip and its longest latency
EARLY = -20000       # far before the clip: more than any path's latency
STARTS = (0, 1, 5000)


def latency(iid, samples):
    return {"id": iid, "type": "latency", "params": {"samples": samples}}


class LatencyPrerollTest(PluginHomeTest):
    VARIANTS = [DELAY]

    def setUp(self):
        super().setUp()
        self.dir = self.fresh_dir()
        rng = random.Random(65)
        self.clip = os.path.join(self.dir, "noise.wav")
        write_wav(self.clip, RATE, [[rng.uniform(-0.5, 0.5) for _ in range(CLIP)]], float32=True)

    # name: (track inserts, bus inserts or None, master inserts, whether the latency is in the track's chain)
    def paths(self):
        return {
            "latency 1": ([latency("i", 1)], None, [], True),
            "latency 64": ([latency("i", 64)], None, [], True),
            "latency 8192": ([latency("i", 8192)], None, [], True),
            "test delay": ([{"id": "i", "type": self.plugin(DELAY)}], None, [], True),
            "bus insert": ([], [latency("bi", 700)], [], False),
            "master insert": ([], None, [latency("mi", 300)], False),
        }

    def project(self, name):
        inserts, bus, master, _ = self.paths()[name]
        track = {"id": "t", "clips": [audio_clip("c", self.clip, 0, CLIP)], "inserts": inserts}
        doc = {"schemaVersion": 24, "sampleRate": RATE, "tracks": [track], "masterInserts": master}
        if bus is not None:
            track["output"] = "b"
            doc["buses"] = [{"id": "b", "inserts": bus}]
        path = os.path.join(self.dir, "preroll.qnl")
        with open(path, "w") as f:
            json.dump(doc, f)
        return path

    def channels(self, path):
        return float_channels(self, path)

    def assert_same(self, got, want, what):
        assert_same_samples(self, got, want, what)

    def check_analyses(self, e, start, want, what):
        """analysis.run's peak and mean square, and analysis.compare's level of each
        side, against those of the reference range `want`."""
        peak = max(abs(x) for c in want for x in c)
        square = 0.0
        for left, right in zip(*want):
            square += (left * left + right * right) / 2.0
        rms = math.sqrt(square / len(want[0]))
        self.assertGreater(rms, 0.01, what)
        params = {"startSample": start, "lengthSamples": END - start}
        metrics = e.result("analysis.run", params, timeout=120)["metrics"]
        self.assertEqual(metrics["peak"], peak, what + ": analysis.run peak")
        self.assertAlmostEqual(metrics["rms"] / rms, 1.0, delta=1e-12, msg=what + ": analysis.run rms")
        reply = e.result("analysis.compare", dict(params, a={"trackIds": ["t"]}, b={"trackIds": ["t"]}),
                         timeout=120)
        for side in ("a", "b"):
            self.assertAlmostEqual(reply[side]["rmsDb"], 20 * math.log10(rms), delta=1e-9,
                                   msg=what + ": analysis.compare " + side)

    def check_mode(self, sandboxed):
        out = lambda *name: os.path.join(self.dir, *name)
        env = {} if sandboxed else {"QUENLAR_PLUGIN_SANDBOX": "0"}
        with self.plugin_engine(**env) as e:
            for name, (_, _, _, in_chain) in self.paths().items():
                e.result("session.load", {"path": self.project(name)})
                e.result("render.offline", {"outPath": out("early.wav"), "startSample": EARLY,
                                            "lengthSamples": END - EARLY}, timeout=120)
                early = self.channels(out("early.wav"))
                ref = lambda start, end=END: [c[start - EARLY:end - EARLY] for c in early]
                # The path is heard, lined up with its clip.
                self.assertGreater(max(abs(x) for x in ref(0, 1)[0]), 0.0, name)
                for start in STARTS:
                    what = "%s, %s, from %d" % ("sandboxed" if sandboxed else "in process", name, start)
                    want = ref(start)
                    span = {"startSample": start, "lengthSamples": END - start}
                    with self.subTest(job="render.offline", path=what):
                        e.result("render.offline", dict(span, outPath=out("offline.wav")), timeout=120)
                        self.assert_same(self.channels(out("offline.wav")), want, what)
                    with self.subTest(job="render.export", path=what):
                        e.result("render.export", dict(span, outPath=out("export.wav"), bitDepth=32, dither=False),
                                 timeout=120)
                        self.assert_same(self.channels(out("export.wav")), want, what)
                    with self.subTest(job="render.exportStems", path=what):
                        stems = out("stems-%d" % start)
                        reply = e.result("render.exportStems", dict(span, outDir=stems, bitDepth=32, dither=False),
                                         timeout=120)
                        self.assert_same(self.channels(reply["stems"][0]["outPath"]), want, what)
                        shutil.rmtree(stems, True)
                    with self.subTest(job="analysis", path=what):
                        self.check_analyses(e, start, want, what)
                # A freeze renders the track's own chain from 0: its file is the
                # track's signal from 0 when the chain holds the latency.
                if in_chain:
                    with self.subTest(job="session.freezeTrack", path=name):
                        reply = e.result("session.freezeTrack", {"trackId": "t", "outDir": out("frozen")},
                                         timeout=120)
                        self.assert_same(self.channels(reply["frozenPath"]), ref(0, CLIP), name + ", frozen")

    def test_in_process(self):
        self.check_mode(False)

    def test_sandboxed(self):
        self.check_mode(True)


if __name__ == "__main__":
    unittest.main()
