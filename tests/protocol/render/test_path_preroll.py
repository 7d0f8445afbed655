"""Each path of a session runs before an offline job's start by its own
latency, not the longest of the session. A session holds one very latent
track (through the test plugin that reports 46 s of latency, or through a
chain of built-in latency inserts of about 6 s) and ordinary paths: a held
chord on an instrument through a latent insert into a latent bus, a track
that sends to that bus, a latent track whose compressor takes its key from
another track, and a latent master insert. A range late in the song, rendered with
"render.offline", "render.export" and "render.exportStems" (every track's
stem), equals the same range of the same job from 0, sample for sample, in
process and sandboxed. And an ordinary track's plugin, which stops its host
after a bound of blocks, works through jobs of 1 s late in the song: it is
given its range and its own pre-roll's blocks, not the latent track's."""

import json
import os
import random
import shutil
import unittest

from audio_fixtures import assert_same_samples, audio_clip, float_channels, write_wav
from test_plugins import GAIN, LONG_DELAY, LONG_DELAY_SAMPLES, PluginHomeTest

RATE = 44100
SONG = 4 * RATE
START = 24 * 4096       # late in the song, on every job's block grid
LENGTH = RATE           # the compared range
GRANULE = 8192          # pre-rolls are whole multiples of this
# The bus (10,192 samples, with the master's 300) and the keyed track (12,000)
# run two granules before a job's start, and so must what feeds them: the
# track that sends to the bus and the key source. The keyed compressor hears
# the key where its own audio lies on the timeline, its path's 12,300 samples
# ahead of the block: the key source plays from 1,000 samples after what the
# compressor hears at its first pre-roll sample.
KEY_AT = START - 2 * GRANULE + 12300 + 1000


def latency(iid, samples):
    return {"id": iid, "type": "latency", "params": {"samples": samples}}


class PathPrerollTest(PluginHomeTest):
    VARIANTS = [LONG_DELAY, GAIN]

    def setUp(self):
        super().setUp()
        self.dir = self.fresh_dir()
        rng = random.Random(75)
        self.noise = os.path.join(self.dir, "noise.wav")
        write_wav(self.noise, RATE, [[rng.uniform(-0.3, 0.3) for _ in range(SONG)]], float32=True)

    # name: the latent track's inserts
    def latent_paths(self):
        return {
            "test plugin, 46 s": [{"id": "far-d", "type": self.plugin(LONG_DELAY)}],
            "built-in chain, 5.9 s": [latency("far-%d" % i, 8192) for i in range(32)],
        }

    def project(self, far_inserts, plain_inserts=()):
        clip = lambda cid, start=0: audio_clip(cid, self.noise, start, SONG - start, start)
        chord = [{"id": "n%d" % p, "start": 1000, "length": SONG - 2000, "pitch": p, "velocity": 90}
                 for p in (60, 64, 67)]
        tracks = [
            {"id": "far", "clips": [clip("c-far")], "inserts": far_inserts},
            {"id": "keys", "instrument": "keys", "output": "b", "inserts": [latency("k-l", 1000)],
             "clips": [{"id": "c-keys", "kind": "midi", "timelineStartSample": 0, "lengthSamples": SONG,
                        "notes": chord}]},
            {"id": "plain", "clips": [clip("c-plain")], "inserts": list(plain_inserts),
             "sends": [{"busId": "b", "gain": 0.5}]},
            {"id": "key", "clips": [clip("c-key", KEY_AT)]},
            {"id": "keyed", "clips": [clip("c-keyed")],
             "inserts": [{"id": "comp", "type": "compressor", "keySource": "key"}, latency("kd-1", 8192),
                         latency("kd-2", 3808)]},
        ]
        doc = {"schemaVersion": 24, "sampleRate": RATE, "tracks": tracks,
               "buses": [{"id": "b", "inserts": [latency("b-1", 8192), latency("b-2", 2000)]}],
               "masterInserts": [latency("m-l", 300)]}
        path = os.path.join(self.dir, "paths.qnl")
        with open(path, "w") as f:
            json.dump(doc, f)
        return path

    def channels(self, path):
        return float_channels(self, path)

    def assert_same(self, got, want, what):
        self.assertGreater(max(abs(x) for x in want[0]), 0.01, what)
        assert_same_samples(self, got, want, what)

    def stems(self, e, start, length, name):
        reply = e.result("render.exportStems", {"outDir": os.path.join(self.dir, name), "startSample": start,
                                                 "lengthSamples": length, "bitDepth": 32, "dither": False},
                         timeout=300)
        return {s["trackId"]: self.channels(s["outPath"]) for s in reply["stems"]}

    def check_mode(self, sandboxed):
        out = lambda name: os.path.join(self.dir, name)
        env = {} if sandboxed else {"QUENLAR_PLUGIN_SANDBOX": "0"}
        span = {"startSample": START, "lengthSamples": LENGTH}
        late = lambda channels: [c[START:START + LENGTH] for c in channels]
        with self.plugin_engine(**env) as e:
            for name, inserts in self.latent_paths().items():
                what = "%s, %s" % ("sandboxed" if sandboxed else "in process", name)
                e.result("session.load", {"path": self.project(inserts)})
                e.result("render.offline", {"outPath": out("from0.wav"), "startSample": 0,
                                            "lengthSamples": START + LENGTH}, timeout=300)
                want = late(self.channels(out("from0.wav")))
                with self.subTest(job="render.offline", path=what):
                    e.result("render.offline", dict(span, outPath=out("late.wav")), timeout=300)
                    self.assert_same(self.channels(out("late.wav")), want, what)
                with self.subTest(job="render.export", path=what):
                    e.result("render.export", dict(span, outPath=out("late-export.wav"), bitDepth=32, dither=False),
                             timeout=300)
                    self.assert_same(self.channels(out("late-export.wav")), want, what)
                with self.subTest(job="render.exportStems", path=what):
                    whole = self.stems(e, 0, START + LENGTH, "stems-0")
                    part = self.stems(e, START, LENGTH, "stems-late")
                    self.assertEqual(sorted(part), ["far", "key", "keyed", "keys", "plain"])
                    for track, channels in part.items():
                        self.assert_same(channels, late(whole[track]), "%s, stem %s" % (what, track))
                    shutil.rmtree(out("stems-0"), True)
                    shutil.rmtree(out("stems-late"), True)

    def test_in_process(self):
        self.check_mode(False)

    def test_sandboxed(self):
        self.check_mode(True)

    def test_ordinary_paths_cost_their_own_preroll(self):
        """The gain plugin on the track that sends to the bus ends its host
        after twice the blocks of a 1 s job and its own pre-roll (two
        granules) at the render's 512-sample blocks (the other jobs' blocks
        are larger); pre-rolled by the latent track's latency it would get
        hundreds more."""
        bound = 2 * (LENGTH + 2 * GRANULE) // 512
        self.assertLess(bound, 262144 // 512)  # the built-in chain alone is more blocks
        self.assertLess(bound, LONG_DELAY_SAMPLES // 512)
        out = lambda name: os.path.join(self.dir, name)
        span = {"startSample": START, "lengthSamples": LENGTH}
        jobs = {
            "render.offline": dict(span, outPath=out("late.wav")),
            "render.export": dict(span, outPath=out("late-export.wav")),
            "render.exportStems": dict(span, outDir=out("stems"), trackIds=["plain"]),
            "analysis.run": span,
        }
        with open(os.path.join(self.control, "%s.block.crash" % GAIN), "w") as f:
            f.write("after=%d" % bound)
        with self.plugin_engine() as e:
            for name, inserts in self.latent_paths().items():
                e.result("session.load", {"path": self.project(inserts, [{"id": "g", "type": self.plugin(GAIN)}])})
                for method, params in jobs.items():
                    with self.subTest(path=name, job=method):
                        reply = e.request(method, params, timeout=300)
                        self.assertTrue(reply.get("ok"), "%s: %s" % (method, reply.get("error")))
                        self.assertFalse([f for f in os.listdir(self.control) if f.startswith("fired-")])


if __name__ == "__main__":
    unittest.main()
