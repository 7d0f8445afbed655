"""Latency compensation heard through the block path: noise through a "latency"
insert on one track and the same noise inverted on another track, without the
insert, cancel to exact silence; moving one clip by a single sample breaks the
cancellation."""

import json
import os
import random
import shutil
import struct
import tempfile
import unittest
import wave

from quenlar_client import Engine

RATE = 44100
FRAMES = 44100
LATENCY = 300
# The delayed track reads its clips LATENCY samples ahead while its delay line
# fills: clips that start later than that are heard whole on both tracks.
CLIP_START = 1000


def write_wav(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", s) for s in samples))


class LatencyNullTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-null-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        rng = random.Random(7)
        noise = [rng.randint(-20000, 20000) for _ in range(FRAMES)]
        self.noise = os.path.join(self.dir, "noise.wav")
        self.inverted = os.path.join(self.dir, "inverted.wav")
        write_wav(self.noise, noise)
        write_wav(self.inverted, [-s for s in noise])

    def peaks(self, inverted_offset):
        def clip(cid, path, start):
            return {"id": cid, "kind": "audio", "filePath": path, "timelineStartSample": start,
                    "sourceOffsetSamples": 0, "lengthSamples": FRAMES - 1000}
        doc = {"schemaVersion": 24, "sampleRate": RATE,
               "tracks": [
                   {"id": "a", "clips": [clip("ca", self.noise, CLIP_START)],
                    "inserts": [{"id": "late", "type": "latency", "params": {"samples": LATENCY}}]},
                   {"id": "b", "clips": [clip("cb", self.inverted, CLIP_START + inverted_offset)]}]}
        path = os.path.join(self.dir, "null.qnl")
        with open(path, "w") as f:
            json.dump(doc, f)
        with Engine(env={"QUENLAR_TEST_MODE": "1", "QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")}) as e:
            tracks = e.result("session.load", {"path": path})["tracks"]
            self.assertEqual([t["pathLatencySamples"] for t in tracks], [LATENCY, 0])
            e.result("transport.play")
            return e.result("audio.testPump", {"blocks": 40, "blockSize": 512})["channelPeaks"]

    def test_compensated_tracks_cancel_exactly(self):
        self.assertEqual(self.peaks(0), [0.0, 0.0])

    def test_one_sample_off_does_not_cancel(self):
        for peak in self.peaks(1):
            self.assertGreater(peak, 0.01)


if __name__ == "__main__":
    unittest.main()
