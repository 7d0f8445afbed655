"""A plugin whose latency follows a parameter and announces each change (the
raw test plugin's lookahead copy, which delays its audio by that latency) is
followed without any other edit, in process and sandboxed: after the parameter
or a preset changes it, the insert's `latencySamples` and the track's
`pathLatencySamples` show the new latency within a few blocks, live playback
compensates it (noise through the plugin and the same noise inverted on a
track without it cancel to silence) and so does a render."""

import json
import os
import random
import time
import unittest

from audio_fixtures import audio_clip, read_audio_file, write_wav
from test_plugins import RAW_LOOKAHEAD, RAW_LOOKAHEAD_MAX, RAW_LOOKAHEAD_NAME, PluginHomeTest

RATE = 44100
FRAMES = 120000     # longer than every block the test pumps
CLIP_START = 2000     # later than the longest latency: both tracks are heard whole
BLOCK = 512
LOOKS = 10            # single blocks pumped while waiting for the new latency


def latency_of(value):
    return round(value * RAW_LOOKAHEAD_MAX)


class PluginLatencyChangeTest(PluginHomeTest):
    VARIANTS = [RAW_LOOKAHEAD]

    def setUp(self):
        super().setUp()
        self.dir = self.fresh_dir()
        rng = random.Random(66)
        noise = [rng.uniform(-0.5, 0.5) for _ in range(FRAMES)]
        self.noise = os.path.join(self.dir, "noise.wav")
        self.inverted = os.path.join(self.dir, "inverted.wav")
        write_wav(self.noise, RATE, [noise], float32=True)
        write_wav(self.inverted, RATE, [[-x for x in noise]], float32=True)
        doc = {"schemaVersion": 24, "sampleRate": RATE, "tracks": [
            {"id": "a", "clips": [audio_clip("ca", self.noise, CLIP_START, FRAMES)],
             "inserts": [{"id": "look", "type": self.plugin(RAW_LOOKAHEAD_NAME)}]},
            {"id": "b", "clips": [audio_clip("cb", self.inverted, CLIP_START, FRAMES)]}]}
        self.project = os.path.join(self.dir, "lookahead.qnl")
        with open(self.project, "w") as f:
            json.dump(doc, f)

    def latencies(self, e):
        state = e.result("session.getState")
        return state["tracks"][0]["inserts"][0]["latencySamples"], state["tracks"][0]["pathLatencySamples"]

    def wait_for_latency(self, e, samples, what):
        """Pumps single blocks, letting the engine's main loop run between them,
        until the state shows `samples`; fails after LOOKS blocks."""
        for _ in range(LOOKS):
            if self.latencies(e) == (samples, samples):
                return
            e.result("audio.testPump", {"blocks": 1, "blockSize": BLOCK})
            time.sleep(0.2)
        self.assertEqual(self.latencies(e), (samples, samples), what)

    def assert_null_live(self, e, latency, what):
        # The delay line and the read-ahead settle within the new latency; then the tracks cancel.
        e.result("audio.testPump", {"blocks": 2 * RAW_LOOKAHEAD_MAX // BLOCK + 2, "blockSize": BLOCK})
        peaks = e.result("audio.testPump", {"blocks": 20, "blockSize": BLOCK})["channelPeaks"]
        self.assertEqual(peaks, [0.0, 0.0], what + ": live, latency %d" % latency)

    def assert_null_render(self, e, what):
        path = os.path.join(self.dir, "render.wav")
        e.result("render.offline", {"outPath": path, "startSample": 0, "lengthSamples": CLIP_START + FRAMES},
                 timeout=120)
        channels = read_audio_file(path)["channels"]
        self.assertEqual(max(abs(x) for c in channels for x in c), 0.0, what + ": render")

    def check_mode(self, sandboxed):
        what = "sandboxed" if sandboxed else "in process"
        env = {"QUENLAR_PLUGIN_ASYNC_LOAD": "0"}
        if not sandboxed:
            env["QUENLAR_PLUGIN_SANDBOX"] = "0"
        with self.plugin_engine(**env) as e:
            e.result("session.load", {"path": self.project})
            default = latency_of(0.5)
            self.assertEqual(self.latencies(e), (default, default), what)
            key = next(iter(e.result("session.getInsertState", {"insertId": "look"})["params"]))
            e.result("transport.play")
            self.assert_null_live(e, default, what)

            # The parameter: the plugin hears it in a block and announces its new latency.
            value = 0.8
            e.result("session.setInsertParam", {"insertId": "look", "name": key, "value": value})
            self.wait_for_latency(e, latency_of(value), what + ", after the parameter")
            self.assert_null_live(e, latency_of(value), what + ", after the parameter")
            self.assert_null_render(e, what + ", after the parameter")
            preset = e.result("session.getInsertState", {"insertId": "look"})["stateBlob"]

            # A preset taken at another value brings that value's latency back.
            e.result("session.setInsertParam", {"insertId": "look", "name": key, "value": 0.1})
            self.wait_for_latency(e, latency_of(0.1), what + ", after the second parameter")
            e.result("session.setInsertState", {"insertId": "look", "stateBlob": preset})
            self.wait_for_latency(e, latency_of(value), what + ", after the preset")
            self.assert_null_live(e, latency_of(value), what + ", after the preset")
            self.assert_null_render(e, what + ", after the preset")

    def test_in_process(self):
        self.check_mode(False)

    def test_sandboxed(self):
        self.check_mode(True)


if __name__ == "__main__":
    unittest.main()
