"""Live playback through tremolo and chorus, with device blocks of any size
from a single sample up, gives the samples "render.offline" gives from the
same position. A track plays a constant level through a tremolo (the peak of
a block is then the largest gain of the LFO over it), another a sine through
a chorus; playback starts at a random position and the pump hands the mixer
one block at a time, each block's peak compared with the peak of the same
samples of the render. The first samples after the start are left out: the
device fades in over 256 samples and the chorus's line fills over 16 ms."""

import json
import math
import os
import random
import shutil
import tempfile
import unittest

from audio_fixtures import audio_clip, float_channels, write_wav
from quenlar_client import Engine

RATE = 44100
SONG = 4 * RATE
SETTLE = 1024               # past the device fade-in and the chorus's longest delay
COMPARED = 480              # samples compared per block size
BLOCK_SIZES = (1, 5, 7, 8, 12, 15, 16, 64, 100)
TOLERANCE = 1e-6            # both sides are float samples of the same arithmetic

EFFECTS = {
    "tremolo": ({"rateHz": 7.0, "depth": 0.8, "stereoPhaseDeg": 0.0}, lambda i: 0.5),
    "chorus": ({"rateHz": 3.0, "depthMs": 8.0, "mix": 0.5}, lambda i: 0.5 * math.sin(2 * math.pi * 440 * i / RATE)),
}


class LiveLfoBlocksTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="live-lfo-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def project(self, effect):
        params, signal = EFFECTS[effect]
        source = os.path.join(self.dir, effect + ".wav")
        write_wav(source, RATE, [[signal(i) for i in range(SONG)]], float32=True)
        doc = {"schemaVersion": 24, "sampleRate": RATE,
               "tracks": [{"id": "t", "clips": [audio_clip("c", source, 0, SONG)],
                           "inserts": [{"id": "fx", "type": effect, "params": params}]}]}
        path = os.path.join(self.dir, effect + ".qnl")
        with open(path, "w") as f:
            json.dump(doc, f)
        return path

    def live_peaks(self, e, start, size):
        e.result("transport.locate", {"positionSamples": start})
        e.result("transport.play")
        settled = e.result("audio.testPump", {"blocks": -(-SETTLE // size), "blockSize": size})
        self.assertEqual(settled["blockSize"], size)
        peaks = [e.result("audio.testPump", {"blocks": 1, "blockSize": size})["channelPeaks"][0]
                 for _ in range(-(-COMPARED // size))]
        e.result("transport.stop")
        return peaks

    def test_every_block_size_plays_the_render(self):
        rng = random.Random(81)
        with Engine(env={"QUENLAR_TEST_MODE": "1"}) as e:
            for effect in EFFECTS:
                e.result("session.load", {"path": self.project(effect)})
                for size in BLOCK_SIZES:
                    with self.subTest(effect=effect, blockSize=size):
                        start = rng.randrange(RATE, SONG - 2 * RATE)
                        live = self.live_peaks(e, start, size)
                        skip = -(-SETTLE // size) * size
                        out = os.path.join(self.dir, "render.wav")
                        e.result("render.offline", {"outPath": out, "startSample": start,
                                                    "lengthSamples": skip + len(live) * size})
                        rendered = float_channels(self, out)[0][skip:]
                        expected = [max(abs(x) for x in rendered[k * size:(k + 1) * size])
                                    for k in range(len(live))]
                        worst = max(range(len(live)), key=lambda k: abs(live[k] - expected[k]))
                        self.assertLess(abs(live[worst] - expected[worst]), TOLERANCE,
                                        "block %d of %d at %d: live %.6f, render %.6f" % (
                                            worst, len(live), start, live[worst], expected[worst]))


if __name__ == "__main__":
    unittest.main()
