"""In-process plugin processors in the engine's graph, over the project's
test plugins: an insert changes the signal by its parameter (heard through the
test pump), a plugin's latency enters its track's path latency, a plugin
instrument plays its clip, and a plugin that cannot run on a stereo track is
refused with the reason."""

import os
import shutil
import tempfile
import unittest

import test_plugins as tp
from audio_fixtures import audio_clip, write_project, write_wav
from quenlar_client import Engine

RATE = 44100
DC = 0.5  # the clip's constant level, written as 32-bit float


class PluginProcessorsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="qnl-plugins-")
        bundles = tp.install(cls.home, [tp.GAIN, tp.DELAY, tp.SYNTH, tp.SURROUND])
        cls.db = os.path.join(cls.home, "plugins.json")
        cls.plugins = tp.make_database(cls.db, bundles)
        cls.wav = os.path.join(cls.home, "dc.wav")
        write_wav(cls.wav, RATE, [[DC] * RATE], float32=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.home, True)

    def engine(self):
        return Engine(env={"QUENLAR_TEST_MODE": "1", "HOME": self.home, "QUENLAR_PLUGIN_DB": self.db,
                           "QUENLAR_PLUGIN_ASYNC_LOAD": "0", "QUENLAR_PLUGIN_SANDBOX": "0",
                           "QUENLAR_CACHE_DIR": os.path.join(self.home, "cache")})

    def plugin(self, name):
        return "plugin:" + self.plugins[name]["identifier"]

    def load(self, e, inserts):
        path = os.path.join(self.home, "inserts.qnl")
        write_project(path, [{"id": "t", "clips": [audio_clip("c", self.wav, 0, RATE)], "inserts": inserts}])
        return e.result("session.load", {"path": path})["tracks"][0]

    def test_an_insert_scales_the_signal_by_its_parameter(self):
        # The test gain runs 0..2 linearly; its parameter is keyed "0" and named "Gain".
        cases = [
            ("default", {}, 1.0),
            ("by key", {"0": 0.25}, 0.5),
            ("by name", {"Gain": 0.75}, 1.5),
            ("bypassed", {"Gain": 0.25, "bypassed": True}, 1.0),
        ]
        with self.engine() as e:
            for label, params, factor in cases:
                with self.subTest(label):
                    params = dict(params)
                    insert = {"id": "g", "type": self.plugin(tp.GAIN), "bypassed": params.pop("bypassed", False),
                              "params": params}
                    track = self.load(e, [insert])
                    self.assertEqual(track["inserts"][0]["missing"], False)
                    e.result("transport.play")
                    peaks = e.result("audio.testPump", {"blocks": 20})["channelPeaks"]
                    e.result("transport.stop")
                    self.assertAlmostEqual(peaks[0], DC * factor, places=6)
                    self.assertEqual(peaks[0], peaks[1])

    def test_plugin_latency_enters_the_path_latency(self):
        with self.engine() as e:
            track = self.load(e, [{"id": "d", "type": self.plugin(tp.DELAY)},
                                  {"id": "g", "type": self.plugin(tp.GAIN)}])
            self.assertEqual([i["latencySamples"] for i in track["inserts"]], [256, 0])
            self.assertEqual(track["pathLatencySamples"], 256)
            bypassed = self.load(e, [{"id": "d", "type": self.plugin(tp.DELAY), "bypassed": True}])
            self.assertEqual(bypassed["pathLatencySamples"], 0)

    def test_a_plugin_instrument_plays_its_clip(self):
        with self.engine() as e:
            e.result("session.addTrack", {"instrument": self.plugin(tp.SYNTH), "midiClip": {
                "timelineStartSample": 0, "lengthSamples": RATE,
                "notes": [{"startSample": 0, "lengthSamples": RATE, "pitch": 69, "velocity": 127}]}})
            e.result("transport.play")
            peaks = e.result("audio.testPump", {"blocks": 20})["channelPeaks"]
            # A sine of peak 0.25 * velocity / 127 over many periods.
            self.assertAlmostEqual(peaks[0], 0.25, delta=0.001)
            self.assertEqual(peaks[0], peaks[1])

    def test_a_plugin_that_cannot_run_on_a_stereo_track_is_refused(self):
        with self.engine() as e:
            error = e.error("session.addTrack", {"instrument": self.plugin(tp.SURROUND)})
            self.assertEqual(error["code"], "QNL-PLUGIN-0002")
            self.assertEqual(error["message"], "Cannot instantiate instrument: Plugin cannot run on a stereo bus "
                                               "(surround-only variant?): " + tp.SURROUND)
            track = self.load(e, [{"id": "s", "type": self.plugin(tp.SURROUND)}])
            self.assertEqual(track["inserts"][0]["missing"], True)


if __name__ == "__main__":
    unittest.main()
