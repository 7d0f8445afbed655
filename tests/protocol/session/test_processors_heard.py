"""Processors made from records, heard through the block path with the test
pump: each built-in instrument plays its track's MIDI clip (and nothing where
the clip has no note yet), and a project file's inserts play with their stored
parameters, a bypassed one leaving the signal as it was."""

import os
import shutil
import tempfile
import unittest

from audio_fixtures import audio_clip, write_project, write_wav
from quenlar_client import Engine

RATE = 44100
INSTRUMENTS = ["synth", "keys", "pad", "bass", "pluck", "drumkit"]
NOTE_START = 22050  # half a second in
BLOCK = 512
DC = 0.5  # the clip's constant level, written as 32-bit float


def db(x):
    return 10 ** (x / 20)


class InstrumentTracksTest(unittest.TestCase):
    def test_each_instrument_plays_its_clip_from_the_first_note(self):
        with Engine(env={"QUENLAR_TEST_MODE": "1"}) as e:
            for instrument in INSTRUMENTS:
                with self.subTest(instrument=instrument):
                    e.result("session.clear")
                    e.result("session.addTrack", {"instrument": instrument, "midiClip": {
                        "timelineStartSample": 0, "lengthSamples": 2 * RATE,
                        "notes": [{"startSample": NOTE_START, "lengthSamples": RATE // 2, "pitch": 60}]}})
                    e.result("transport.play")
                    # 43 blocks end at sample 22016, just before the note.
                    before = e.result("audio.testPump", {"blocks": NOTE_START // BLOCK})["channelPeaks"]
                    self.assertEqual(before, [0.0, 0.0])
                    during = e.result("audio.testPump", {"blocks": 20})["channelPeaks"]
                    self.assertGreater(during[0], 0.01)
                    self.assertEqual(during[0], during[1])
                    e.result("transport.stop")


class StoredInsertsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-heard-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.wav = os.path.join(self.dir, "dc.wav")
        write_wav(self.wav, RATE, [[DC] * RATE], float32=True)

    def peak(self, inserts):
        """The pumped peak of a track playing the constant clip through `inserts`."""
        path = os.path.join(self.dir, "inserts.qnl")
        write_project(path, [{"id": "t", "clips": [audio_clip("c", self.wav, 0, RATE)], "inserts": inserts}])
        with Engine(env={"QUENLAR_TEST_MODE": "1", "QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")}) as e:
            track = e.result("session.load", {"path": path})["tracks"][0]
            self.assertEqual([i["missing"] for i in track["inserts"]], [False] * len(inserts))
            e.result("transport.play")
            peaks = e.result("audio.testPump", {"blocks": 20})["channelPeaks"]
            self.assertEqual(peaks[0], peaks[1])
            return peaks[0]

    def test_stored_parameters_and_bypass(self):
        dry = self.peak([])
        self.assertEqual(dry, DC)

        def gain(iid, value, **extra):
            return dict({"id": iid, "type": "gain", "params": {"gainDb": value}}, **extra)

        cases = [
            ("one stored gain", [gain("a", -6)], db(-6)),
            ("two in a row", [gain("a", -6), gain("b", 2.5)], db(-6) * db(2.5)),
            ("above the range: its maximum", [gain("a", 40)], db(24)),
            ("bypassed", [gain("a", -6, bypassed=True)], 1.0),
            ("one of two bypassed", [gain("a", -6, bypassed=True), gain("b", -12)], db(-12)),
        ]
        for label, inserts, factor in cases:
            with self.subTest(label):
                if factor == 1.0:
                    self.assertEqual(self.peak(inserts), dry)
                else:
                    self.assertAlmostEqual(self.peak(inserts) / dry, factor, delta=factor * 1e-6)

    def test_stored_instrument_parameters(self):
        def peak(params):
            path = os.path.join(self.dir, "instrument.qnl")
            write_project(path, [{"id": "t", "instrument": "synth", "instrumentParams": params, "clips": [
                {"id": "c", "kind": "midi", "timelineStartSample": 0, "lengthSamples": RATE,
                 "notes": [{"id": "n", "start": 0, "length": RATE, "pitch": 69, "velocity": 127}]}]}])
            with Engine(env={"QUENLAR_TEST_MODE": "1"}) as e:
                e.result("session.load", {"path": path})
                e.result("transport.play")
                return e.result("audio.testPump", {"blocks": 20})["channelPeaks"][0]

        default = peak({})
        self.assertGreater(default, 0.1)
        self.assertEqual(peak({"gainDb": -6}), default)
        self.assertAlmostEqual(peak({"gainDb": -18}) / default, db(-12), delta=db(-12) * 1e-5)


if __name__ == "__main__":
    unittest.main()
