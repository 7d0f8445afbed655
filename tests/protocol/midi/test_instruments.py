"""A track's instrument and MIDI output as the front end sees them:
"session.setTrackInstrument", "session.setInstrumentParam",
"session.getInstrumentState" and "session.setTrackMidiOut" with their exact
refusals (nothing changes, no undo entry), the parameters a new instrument
starts with, values held to their range, transient changes, undo and rolled-back
batches heard through the test pump, and plugin instruments over the project's
test plugins."""

import json
import os
import shutil
import tempfile
import time
import unittest

import test_plugins as tp
from quenlar_client import Engine

BLOCK = 512
# The synth's parameters: name -> (min, max, default).
SYNTH = {"gainDb": (-24.0, 6.0, -6.0), "attackMs": (1.0, 200.0, 5.0), "releaseMs": (5.0, 2000.0, 80.0)}
INSTRUMENT_TYPE = ('instrument must be "", a built-in instrument type (synth, keys, bass, pluck, pad, drumkit) '
                   'or "plugin:<id>".')


def error(code, message):
    return {"code": code, "message": message, "recoverable": True}


def bad(message):
    return error("QNL-BRIDGE-0004", message)


def track_of(state, track_id):
    return next(t for t in state["tracks"] if t["id"] == track_id)


def saved_track(e, track_id):
    """The track as the project document holds it (instrumentParams is not in the session state)."""
    folder = tempfile.mkdtemp()
    try:
        path = os.path.join(folder, "p.qnl")
        e.result("session.save", {"path": path})
        with open(path) as f:
            return track_of(json.load(f), track_id)
    finally:
        shutil.rmtree(folder, True)


class InstrumentCase(unittest.TestCase):
    def setUp(self):
        self.e = Engine(env={"QUENLAR_TEST_MODE": "1"})
        self.addCleanup(self.e.close)
        self.plain = self.e.result("session.addTrack", {"name": "plain"})["trackId"]
        self.synth = self.e.result("session.addTrack", {"instrument": "synth"})["trackId"]

    def labels(self):
        return self.e.result("edit.getHistory")["undo"]

    def track(self, track_id):
        return track_of(self.e.result("session.getState"), track_id)

    def record(self, track_id):
        return saved_track(self.e, track_id)


class RefusalTest(InstrumentCase):
    def test_refusals_change_nothing(self):
        s, p = self.synth, self.plain
        cases = [
            ("session.setTrackInstrument", None, bad("setTrackInstrument requires trackId, instrument.")),
            ("session.setTrackInstrument", {"trackId": s}, bad("setTrackInstrument requires trackId, instrument.")),
            ("session.setTrackInstrument", {"trackId": s, "instrument": 5},
             bad("setTrackInstrument requires trackId, instrument.")),
            ("session.setTrackInstrument", {"trackId": 5, "instrument": "synth"},
             bad("setTrackInstrument requires trackId, instrument.")),
            ("session.setTrackInstrument", {"trackId": "track-x", "instrument": "synth"},
             error("QNL-SESSION-0001", "Unknown track: track-x")),
            ("session.setTrackInstrument", {"trackId": s, "instrument": "gain"},
             error("QNL-SESSION-0006", INSTRUMENT_TYPE)),
            ("session.setTrackInstrument", {"trackId": s, "instrument": "Synth"},
             error("QNL-SESSION-0006", INSTRUMENT_TYPE)),
            ("session.setTrackInstrument", {"trackId": s, "instrument": "plugin:"},
             error("QNL-PLUGIN-0002", "Plugin not in database (run plugins.scan): ")),
            ("session.setTrackInstrument", {"trackId": s, "instrument": "plugin:VST3-x"},
             error("QNL-PLUGIN-0002", "Plugin not in database (run plugins.scan): VST3-x")),
            ("session.setInstrumentParam", {"name": "gainDb", "value": 0},
             bad("setInstrumentParam requires trackId: string.")),
            ("session.setInstrumentParam", {"trackId": "track-x", "name": "gainDb", "value": 0},
             error("QNL-SESSION-0001", "Unknown track: track-x")),
            ("session.setInstrumentParam", {"trackId": p, "name": "gainDb", "value": 0},
             error("QNL-SESSION-0006", "Track has no instrument.")),
            ("session.setInstrumentParam", {"trackId": s, "value": 0},
             bad("setInstrumentParam requires name: string, value: number.")),
            ("session.setInstrumentParam", {"trackId": s, "name": "gainDb", "value": "0"},
             bad("setInstrumentParam requires name: string, value: number.")),
            ("session.setInstrumentParam", {"trackId": s, "name": "gainDb", "value": None},
             bad("setInstrumentParam requires name: string, value: number.")),
            ("session.setInstrumentParam", {"trackId": s, "name": "cutoffHz", "value": 1},
             bad("Unknown parameter for synth: cutoffHz")),
            ("session.getInstrumentState", {"trackId": 1}, bad("getInstrumentState requires trackId: string.")),
            ("session.getInstrumentState", {"trackId": "track-x"}, error("QNL-SESSION-0001", "Unknown track: track-x")),
            ("session.getInstrumentState", {"trackId": p}, error("QNL-SESSION-0006", "Track has no instrument.")),
            ("session.setTrackMidiOut", {"trackId": s, "enabled": 1}, bad("setTrackMidiOut requires trackId, enabled.")),
            ("session.setTrackMidiOut", {"trackId": s, "enabled": "true"},
             bad("setTrackMidiOut requires trackId, enabled.")),
            ("session.setTrackMidiOut", {"enabled": True}, bad("setTrackMidiOut requires trackId, enabled.")),
            ("session.setTrackMidiOut", {"trackId": "track-x", "enabled": True},
             error("QNL-SESSION-0001", "Unknown track.")),
        ]
        state = self.e.result("session.getState")
        history = self.e.result("edit.getHistory")
        for method, params, expected in cases:
            with self.subTest(method=method, params=params):
                self.assertEqual(self.e.error(method, params), expected)
        self.assertEqual(self.e.result("session.getState"), state)
        self.assertEqual(self.e.result("edit.getHistory"), history)


class AssignmentTest(InstrumentCase):
    def test_a_built_in_instrument_starts_at_its_defaults_and_empty_removes_it(self):
        defaults = {name: spec[2] for name, spec in SYNTH.items()}
        self.assertEqual(self.e.result("session.getInstrumentState", {"trackId": self.synth})["params"], defaults)
        for instrument in ("synth", "keys", "bass", "pluck", "pad", "drumkit"):
            with self.subTest(instrument=instrument):
                state = self.e.result("session.setTrackInstrument", {"trackId": self.plain,
                                                                     "instrument": instrument})
                self.assertEqual(track_of(state, self.plain)["instrument"], instrument)
                live = self.e.result("session.getInstrumentState", {"trackId": self.plain})
                self.assertEqual(set(live), {"trackId", "type", "params"})
                self.assertEqual((live["trackId"], live["type"]), (self.plain, instrument))
                self.assertEqual(self.record(self.plain)["instrumentParams"], live["params"])
        kit = self.record(self.plain)["instrumentParams"]
        state = self.e.result("session.setTrackInstrument", {"trackId": self.plain, "instrument": ""})
        self.assertEqual(track_of(state, self.plain)["instrument"], "")
        self.assertEqual(self.record(self.plain)["instrumentParams"], None)
        self.assertEqual(self.e.error("session.getInstrumentState", {"trackId": self.plain})["message"],
                         "Track has no instrument.")
        self.assertEqual(self.labels()[-7:], ["Set instrument"] * 7)
        self.e.result("edit.undo")
        self.assertEqual(self.record(self.plain)["instrumentParams"], kit)
        self.assertEqual(self.e.result("session.getInstrumentState", {"trackId": self.plain})["type"], "drumkit")

    def test_get_instrument_state_changes_nothing(self):
        before = self.e.result("session.getRevision")
        self.e.result("session.getInstrumentState", {"trackId": self.synth})
        self.assertEqual(self.e.result("session.getRevision"), before)

    def test_midi_out_flag_records_an_entry_even_when_unchanged(self):
        for enabled in (True, True, False):
            self.assertEqual(track_of(self.e.result("session.setTrackMidiOut",
                                                    {"trackId": self.synth, "enabled": enabled}),
                                      self.synth)["midiOut"], enabled)
        self.assertEqual(self.labels()[-3:], ["MIDI out"] * 3)
        self.e.result("edit.undo")
        self.assertTrue(self.track(self.synth)["midiOut"])


class ParameterTest(InstrumentCase):
    def set(self, **params):
        self.e.result("session.setInstrumentParam", dict(trackId=self.synth, **params))
        return self.record(self.synth)["instrumentParams"]

    def test_values_are_held_to_their_range_and_kept_in_the_record(self):
        for name, value, held in (("gainDb", 40, 6.0), ("gainDb", -1e300, -24.0), ("releaseMs", 250.5, 250.5),
                                  ("attackMs", 0, 1.0)):
            with self.subTest(name=name, value=value):
                self.assertEqual(self.set(name=name, value=value)[name], held)
                self.assertEqual(self.e.result("session.getInstrumentState", {"trackId": self.synth})["params"][name],
                                 held)
        self.assertEqual([label for label in self.labels() if label.startswith("Set instrument")],
                         ["Set instrument parameter"] * 4)

    def test_transient_changes_skip_history_but_not_the_revision(self):
        saved = os.path.join(tempfile.mkdtemp(), "p.qnl")
        self.addCleanup(shutil.rmtree, os.path.dirname(saved), True)
        for transient, entries in ((True, 0), ("true", 1), (False, 1), (1, 1)):
            with self.subTest(transient=transient):
                self.e.result("session.save", {"path": saved})
                self.assertFalse(self.e.result("session.getState")["metadata"]["dirty"])
                count = len(self.labels())
                before = self.e.result("session.getRevision")["revision"]
                state = self.e.result("session.setInstrumentParam", {"trackId": self.synth, "name": "gainDb",
                                                                     "value": -12, "transient": transient})
                self.assertTrue(state["metadata"]["dirty"])
                self.assertEqual(len(self.labels()) - count, entries)
                self.assertEqual(self.e.result("session.getRevision")["revision"], before + 1)


class SoundTest(unittest.TestCase):
    """A track holding one long note at velocity 127: through the synth its
    level follows gainDb (a sine of peak 10^(gainDb / 20) once the 15 ms gain
    glide is over)."""

    def setUp(self):
        self.e = Engine(env={"QUENLAR_TEST_MODE": "1"})
        self.addCleanup(self.e.close)
        self.track = self.e.result("session.addTrack", {"midiClip": {
            "timelineStartSample": 0, "lengthSamples": 10 ** 7,
            "notes": [{"startSample": 0, "lengthSamples": 10 ** 7, "pitch": 69, "velocity": 127}]}})["trackId"]
        self.e.result("transport.play")

    def level(self):
        """The peak of the note played again from its start (a new instrument has
        missed its note-on), once the glide, the attack and the release of the
        voice the locate ended are over (70 blocks, 0.8 s)."""
        self.e.result("transport.locate", {"positionSamples": 0})
        self.e.result("audio.testPump", {"blocks": 70, "blockSize": BLOCK})
        return self.e.result("audio.testPump", {"blocks": 10, "blockSize": BLOCK})["channelPeaks"][0]

    def test_assignment_and_parameters_are_heard(self):
        self.assertEqual(self.level(), 0.0)
        self.e.result("session.setTrackInstrument", {"trackId": self.track, "instrument": "synth"})
        self.assertAlmostEqual(self.level(), 10 ** (-6 / 20), delta=2e-3)
        self.e.result("session.setInstrumentParam", {"trackId": self.track, "name": "gainDb", "value": -24})
        self.assertAlmostEqual(self.level(), 10 ** (-24 / 20), delta=2e-3)
        # Undo brings the old value back into the running synth.
        self.e.result("edit.undo")
        self.assertAlmostEqual(self.level(), 10 ** (-6 / 20), delta=2e-3)
        self.e.result("session.setTrackInstrument", {"trackId": self.track, "instrument": ""})
        self.assertEqual(self.level(), 0.0)

    def test_a_rolled_back_batch_leaves_the_old_value_audible(self):
        self.e.result("session.setTrackInstrument", {"trackId": self.track, "instrument": "synth"})
        before = self.level()
        failed = self.e.error("session.applyBatch", {"ops": [
            {"method": "session.setInstrumentParam", "params": {"trackId": self.track, "name": "gainDb",
                                                                "value": -24}},
            {"method": "session.setTrackMidiOut", "params": {"trackId": "track-x", "enabled": True}},
        ]})
        self.assertEqual(failed["code"], "QNL-SESSION-0001")
        self.assertEqual(saved_track(self.e, self.track)["instrumentParams"]["gainDb"], -6.0)
        self.assertEqual(self.e.result("session.getInstrumentState", {"trackId": self.track})["params"]["gainDb"], -6.0)
        self.assertAlmostEqual(self.level(), before, delta=1e-6)


class PluginInstrumentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="qnl-instruments-")
        bundles = tp.install(cls.home, [tp.SYNTH, tp.SURROUND])
        cls.db = os.path.join(cls.home, "plugins.json")
        cls.plugins = tp.make_database(cls.db, bundles)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.home, True)

    def engine(self, async_load):
        # In process: an in-process plugin refuses a parameter it does not have.
        return Engine(env={"QUENLAR_TEST_MODE": "1", "HOME": self.home, "QUENLAR_PLUGIN_DB": self.db,
                           "QUENLAR_PLUGIN_ASYNC_LOAD": "1" if async_load else "0", "QUENLAR_PLUGIN_SANDBOX": "0",
                           "QUENLAR_CACHE_DIR": os.path.join(self.home, "cache")})

    def plugin(self, name):
        return "plugin:" + self.plugins[name]["identifier"]

    def test_made_at_once_without_background_loading(self):
        with self.engine(False) as e:
            track = e.result("session.addTrack", {"instrument": "synth"})["trackId"]
            history = e.result("edit.getHistory")
            failed = e.error("session.setTrackInstrument", {"trackId": track, "instrument": self.plugin(tp.SURROUND)})
            self.assertEqual(failed, error("QNL-PLUGIN-0002", "Cannot instantiate instrument: Plugin cannot run on "
                                                              "a stereo bus (surround-only variant?): " + tp.SURROUND))
            self.assertEqual(track_of(e.result("session.getState"), track)["instrument"], "synth")
            self.assertEqual(e.result("edit.getHistory"), history)
            state = e.result("session.setTrackInstrument", {"trackId": track, "instrument": self.plugin(tp.SYNTH)})
            self.assertEqual(track_of(state, track)["instrument"], self.plugin(tp.SYNTH))
            self.assertEqual(saved_track(e, track)["instrumentParams"], None)
            live = e.result("session.getInstrumentState", {"trackId": track})
            self.assertEqual(live["type"], self.plugin(tp.SYNTH))
            self.assertEqual(e.error("session.setInstrumentParam", {"trackId": track, "name": "no such",
                                                                    "value": 1}),
                             bad("Unknown parameter for %s: no such" % self.plugin(tp.SYNTH)))

    def test_an_instrument_that_cannot_be_made_is_unavailable(self):
        with self.engine(True) as e:
            track = e.result("session.addTrack", {})["trackId"]
            instrument = self.plugin(tp.SURROUND)
            state = e.result("session.setTrackInstrument", {"trackId": track, "instrument": instrument})
            self.assertTrue(track_of(state, track)["instrumentLoading"])
            # Once the main loop adopted the failed load, the instrument is missing.
            deadline = time.monotonic() + 30
            while track_of(state, track)["instrumentLoading"] and time.monotonic() < deadline:
                time.sleep(0.02)
                state = e.result("session.getState")
            self.assertEqual((track_of(state, track)["instrumentLoading"], track_of(state, track)["instrumentMissing"]),
                             (False, True))
            for method, params in (("session.getInstrumentState", {}),
                                   ("session.setInstrumentParam", {"name": "x", "value": 1})):
                with self.subTest(method=method):
                    self.assertEqual(e.error(method, dict(trackId=track, **params)),
                                     error("QNL-SESSION-0006", "Instrument unavailable: " + instrument))


if __name__ == "__main__":
    unittest.main()
