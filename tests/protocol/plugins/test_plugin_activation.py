"""A plugin that re-initialises a parameter when it is activated plays the
record's value in every offline job and live, in process and sandboxed: the
instances made for renders, exports, stems, freezing and analysis are reset
after their parameters are applied, and a reset activates the plugin again.
The plugin here is QuenlarRawResetOnActivate: the raw gain (2 * parameter
"Gain" on both channels) whose processor sets the gain back to its default
(0.5, a gain of 1) in setActive(true), as a tempo-synced delay sets its note
value back. Through the real binary."""

import os
import unittest

import test_plugins as tp
from audio_fixtures import audio_clip, read_audio_file, write_project, write_wav
from quenlar_client import wait_until

RATE = 44100
FRAMES = RATE // 4
DC = 0.5
RESET = "QuenlarRawResetOnActivate"
RESET_NAME = "Quenlar Raw Reset On Activate"
MODES = {"in process": "0", "sandboxed": None}
# Plugins made inside the graph build, or loaded in the background.
LOADS = {"made in the build": "0", "loaded in the background": None}
# Set by name; the default is 0.5, so a lost value shows as a gain of 1.
GAIN = 0.25
HEARD = DC * 2 * GAIN


class PluginActivationTest(tp.PluginHomeTest):
    VARIANTS = [RESET]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dc = os.path.join(cls.home, "dc.wav")
        write_wav(cls.dc, RATE, [[DC] * FRAMES], float32=True)

    def engine(self, sandbox, load):
        return self.plugin_engine(QUENLAR_PLUGIN_SANDBOX=sandbox, QUENLAR_PLUGIN_ASYNC_LOAD=load,
                                  QUENLAR_CHAIN_SUSPEND_MS="0")

    def load(self, e):
        path = os.path.join(self.home, "project.qnl")
        write_project(path, [{"id": "t", "clips": [audio_clip("c", self.dc, 0, FRAMES)],
                              "inserts": [{"id": "g", "type": self.plugin(RESET_NAME)}]}])
        e.result("session.load", {"path": path})
        self.loaded(e)

    def loaded(self, e):
        """Waits for the insert's background load (if any) to be adopted."""
        insert = wait_until(lambda: e.result("session.getState")["tracks"][0]["inserts"][0],
                            lambda insert: not insert.get("loading", False))
        self.assertEqual((insert.get("loading", False), insert.get("missing", False)), (False, False))

    def out(self, name):
        return os.path.join(self.home, name)

    def assert_heard(self, channels):
        self.assertEqual(len(channels), 2)
        for c, channel in enumerate(channels):
            self.assertEqual(len(channel), FRAMES)
            wrong = [x for x in channel if abs(x - HEARD) > 1e-6]
            self.assertEqual(len(wrong), 0, "channel %d: %d samples wrong, the first %r" % (
                c, len(wrong), wrong[:1]))

    def jobs(self, e):
        """What each offline job and the live output play, each checked on its own."""
        with self.subTest(job="render.offline"):
            e.result("render.offline", {"outPath": self.out("off.wav"), "startSample": 0,
                                        "lengthSamples": FRAMES, "bitDepth": 32}, timeout=120)
            self.assert_heard(read_audio_file(self.out("off.wav"))["channels"])
        with self.subTest(job="render.export"):
            e.result("render.export", {"outPath": self.out("mix.wav"), "bitDepth": 32, "lengthSamples": FRAMES},
                     timeout=120)
            self.assert_heard(read_audio_file(self.out("mix.wav"))["channels"])
        with self.subTest(job="render.exportStems"):
            stems = e.result("render.exportStems", {"outDir": self.out("stems"), "bitDepth": 32,
                                                    "lengthSamples": FRAMES}, timeout=120)["stems"]
            self.assertEqual(len(stems), 1)
            self.assert_heard(read_audio_file(stems[0]["outPath"])["channels"])
        with self.subTest(job="analysis.run"):
            report = e.result("analysis.run", {"lengthSamples": FRAMES}, timeout=120)
            self.assertAlmostEqual(report["metrics"]["peak"], HEARD, places=5)
        with self.subTest(job="live"):
            e.result("transport.locate", {"positionSamples": 0})
            e.result("transport.play")
            peaks = e.result("audio.testPump", {"blocks": 8})["channelPeaks"]
            e.result("transport.stop")
            self.assertEqual(len(peaks), 2)
            for peak in peaks:
                self.assertAlmostEqual(peak, HEARD, places=6)
        with self.subTest(job="session.freezeTrack"):
            frozen = e.result("session.freezeTrack", {"trackId": "t", "outDir": self.out("frozen")},
                              timeout=120)["frozenPath"]
            self.assert_heard(read_audio_file(frozen)["channels"])

    def test_every_job_and_live_playback_use_the_records_value(self):
        for mode, sandbox in MODES.items():
            for how, load in LOADS.items():
                with self.subTest(mode=mode, load=how), self.engine(sandbox, load) as e:
                    self.load(e)
                    e.result("session.setInsertParam", {"insertId": "g", "name": "Gain", "value": GAIN})
                    self.assertAlmostEqual(
                        e.result("session.getInsertState", {"insertId": "g"})["params"]["0"], GAIN, places=6)
                    self.jobs(e)

    def test_a_loaded_project_plays_its_value_everywhere(self):
        # The value comes from the project file alone: a fresh engine's
        # instances are prepared (activated) before it is applied.
        saved = self.out("saved.qnl")
        with self.engine("0", "0") as e:
            self.load(e)
            e.result("session.setInsertParam", {"insertId": "g", "name": "Gain", "value": GAIN})
            e.result("session.save", {"path": saved})
        for mode, sandbox in MODES.items():
            for how, load in LOADS.items():
                with self.subTest(mode=mode, load=how), self.engine(sandbox, load) as e:
                    e.result("session.load", {"path": saved})
                    self.loaded(e)
                    self.jobs(e)


if __name__ == "__main__":
    unittest.main()
