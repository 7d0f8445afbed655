"""A plugin's parameters are kept and sent by what the plugin says they are
for, through the real binary, in process and sandboxed, with the raw test
plugin's variants (RawParamVariants.h): a program-change parameter whose
every write loads a program over the plugin's state, parameters mapped to
MIDI controllers and hidden ones whose every write is a MIDI event, read-only
meters, two writable parameters that share a name, and a plugin with no audio
at all. Each variant keeps in its state a log of what it was sent since the
instance was made, which a restored state leaves alone."""

import json
import os
import struct
import unittest
import xml.etree.ElementTree as ET

import test_plugins as tp
from audio_fixtures import audio_clip, write_project, write_wav
from test_plugin_other_makers import juce_base64, juce_base64_text

RATE = 44100
DC = 0.5
MODES = {"in process": "0", "sandboxed": None}
PROGRAMS, PROGRAMS_NAME = "QuenlarRawPrograms", "Quenlar Rå Programs"
MAPPED, MAPPED_NAME = "QuenlarRawMidiMapped", "Quenlar Rå MIDI Mapped"
METERS, METERS_NAME = "QuenlarRawMeters", "Quenlar Rå Meters"
MIDI_ONLY, MIDI_ONLY_NAME = "QuenlarRawMidiOnly", "Quenlar Rå MIDI Only"
# The programs' gains (parameter "1" at 0, 0.5, 1).
PROGRAM_GAINS = [0.5, 0.25, 0.75]
# A grid no program has: a program load clears it to 0.
GRID = 0x5A5A1234
BAD_PARAM = "QNL-BRIDGE-0004"

STATE = struct.Struct("<4s4fI5I")
FIELDS = ["magic", "gain", "program", "trimA", "trimB", "grid", "midiEvents", "hiddenWrites", "readOnlyWrites",
          "programLoads", "gainWrites"]


def state_xml(blob):
    data = juce_base64(blob)
    magic, length = struct.unpack("<II", data[:8])
    assert magic == 0x21324356, hex(magic)
    return ET.fromstring(data[8:8 + length].rstrip(b"\0"))


def plugin_state(blob):
    """The variant's own state: its settings, grid and log, by field."""
    component = juce_base64(state_xml(blob).find("IComponent").text.strip())
    return dict(zip(FIELDS, STATE.unpack(component[:STATE.size])))


def with_grid(blob, grid):
    """The hosted state `blob` with the plugin's grid set to `grid`."""
    root = state_xml(blob)
    element = root.find("IComponent")
    component = bytearray(juce_base64(element.text.strip()))
    struct.pack_into("<I", component, 20, grid)
    element.text = juce_base64_text(bytes(component))
    text = ET.tostring(root, encoding="utf-8")
    return juce_base64_text(struct.pack("<II", 0x21324356, len(text)) + text + b"\0")


class ParamRolesTest(tp.PluginHomeTest):
    VARIANTS = [PROGRAMS, MAPPED, METERS, MIDI_ONLY]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dc = os.path.join(cls.home, "dc.wav")
        write_wav(cls.dc, RATE, [[DC] * RATE], float32=True)

    def engine(self, sandbox, **env):
        settings = {"QUENLAR_PLUGIN_ASYNC_LOAD": "0", "QUENLAR_PLUGIN_SANDBOX": sandbox, "QUENLAR_CHAIN_SUSPEND_MS": "0"}
        settings.update(env)
        return self.plugin_engine(**settings)

    def load(self, e, name, params=None):
        path = os.path.join(self.home, "project.qnl")
        insert = {"id": "g", "type": self.plugin(name)}
        if params is not None:
            insert["params"] = params
        write_project(path, [{"id": "t", "clips": [audio_clip("c", self.dc, 0, RATE)], "inserts": [insert]}])
        track = e.result("session.load", {"path": path})["tracks"][0]
        self.assertEqual(track["inserts"][0]["missing"], False)

    def assert_refused(self, e, insert_id, name, words):
        """setInsertParam with `name` is refused with words of `words` and records nothing."""
        revision = e.result("session.getRevision")["revision"]
        history = e.result("edit.getHistory")
        error = e.error("session.setInsertParam", {"insertId": insert_id, "name": name, "value": 0.1})
        self.assertEqual(error["code"], BAD_PARAM, name)
        self.assertIn(words, error["message"], name)
        self.assertEqual(e.result("session.getRevision")["revision"], revision, name)
        self.assertEqual(e.result("edit.getHistory"), history, name)

    def test_a_restored_state_survives_load_and_copy_and_the_first_change_after_is_heard(self):
        for mode, sandbox in MODES.items():
            with self.subTest(mode), self.engine(sandbox) as e:
                self.load(e, PROGRAMS_NAME)
                # Setting the program loads it: the record follows what the plugin then reports.
                e.result("session.setInsertParam", {"insertId": "g", "name": "Program", "value": 1.0})
                reply = self.insert_state(e)
                self.assertEqual(reply["params"], {"0": PROGRAM_GAINS[2]})
                self.assertEqual(plugin_state(reply["stateBlob"])["programLoads"], 1)
                e.result("session.setInsertState", {"insertId": "g", "stateBlob": with_grid(reply["stateBlob"], GRID)})
                self.assertEqual(plugin_state(self.insert_state(e)["stateBlob"])["grid"], GRID)

                fresh = self.save_and_load_fresh(e, sandbox)
                loaded = plugin_state(self.insert_state(fresh)["stateBlob"])
                self.assertEqual((loaded["grid"], loaded["programLoads"], loaded["gain"]), (GRID, 0, PROGRAM_GAINS[2]))

                copied = fresh.result("session.copyInsert", {"insertId": "g", "ownerId": "t"})["insertId"]
                copy = plugin_state(self.insert_state(fresh, copied)["stateBlob"])
                self.assertEqual((copy["grid"], copy["programLoads"], copy["gain"]), (GRID, 0, PROGRAM_GAINS[2]))
                fresh.result("session.removeInsert", {"insertId": copied})

                # The first change after the load is heard, and the state keeps its grid.
                fresh.result("session.setInsertParam", {"insertId": "g", "name": "Gain", "value": 0.25})
                self.assertAlmostEqual(self.heard_peak(fresh), DC * 2 * 0.25, places=6)
                after = plugin_state(self.insert_state(fresh)["stateBlob"])
                self.assertEqual((after["grid"], after["programLoads"], after["gain"]), (GRID, 0, 0.25))

    def test_midi_mapped_and_hidden_parameters_are_never_stored_nor_sent(self):
        for mode, sandbox in MODES.items():
            with self.subTest(mode), self.engine(sandbox) as e:
                self.load(e, MAPPED_NAME)
                e.result("session.setInsertParam", {"insertId": "g", "name": "Gain", "value": 0.25})
                reply = self.insert_state(e)
                self.assertEqual(reply["params"], {"0": 0.25})
                log = plugin_state(reply["stateBlob"])
                self.assertEqual((log["midiEvents"], log["hiddenWrites"], log["gainWrites"]), (0, 0, 1))
                for name in ("MIDI CC 0|7", "1007", "Hidden", "2"):
                    self.assert_refused(e, "g", name, "Unknown parameter")

                self.assertEqual(e.result("session.getState")["tracks"][0]["inserts"][0]["params"], {"0": 0.25})

                fresh = self.save_and_load_fresh(e, sandbox)
                with open(os.path.join(self.home, "saved.qnl")) as f:
                    self.assertEqual(json.load(f)["tracks"][0]["inserts"][0]["params"], {"0": 0.25})
                self.assertAlmostEqual(self.heard_peak(fresh), DC * 2 * 0.25, places=6)
                loaded = plugin_state(self.insert_state(fresh)["stateBlob"])
                self.assertEqual((loaded["midiEvents"], loaded["hiddenWrites"]), (0, 0))
                # The restored gain may be given again once, at its own value,
                # after the plugin is activated (some plugins reset on activation).
                self.assertLessEqual(loaded["gainWrites"], 1)
                self.assertEqual(loaded["gain"], 0.25)

    def test_a_project_storing_values_of_controller_only_parameters_lists_saves_and_sends_none(self):
        # A hand-written project: the gain, a mapped controller's parameter and the hidden one.
        for mode, sandbox in MODES.items():
            with self.subTest(mode), self.engine(sandbox) as e:
                self.load(e, MAPPED_NAME, params={"0": 0.25, "1007": 0.75, "2": 0.75})
                self.assertAlmostEqual(self.heard_peak(e), DC * 2 * 0.25, places=6)
                reply = self.insert_state(e)
                self.assertEqual(reply["params"], {"0": 0.25})
                self.assertEqual(e.result("session.getState")["tracks"][0]["inserts"][0]["params"], {"0": 0.25})
                log = plugin_state(reply["stateBlob"])
                self.assertEqual((log["midiEvents"], log["hiddenWrites"]), (0, 0))
                path = os.path.join(self.home, "saved.qnl")
                e.result("session.save", {"path": path})
                with open(path) as f:
                    self.assertEqual(json.load(f)["tracks"][0]["inserts"][0]["params"], {"0": 0.25})

    def test_a_visible_automatable_parameter_that_a_controller_also_drives_is_a_setting(self):
        # The variant's "Gain" (kCanAutomate) is also mapped to the mod wheel;
        # it scales by twice its normalized value.
        for mode, sandbox in MODES.items():
            with self.subTest(mode), self.engine(sandbox) as e:
                self.load(e, MAPPED_NAME)
                self.assertEqual(self.insert_state(e)["params"], {"0": 0.5})
                for name, value in (("Gain", 0.25), ("0", 0.375)):
                    e.result("session.setInsertParam", {"insertId": "g", "name": name, "value": value})
                    self.assertEqual(self.insert_state(e)["params"], {"0": value}, name)
                    self.assertAlmostEqual(self.heard_peak(e), DC * 2 * value, places=6, msg=name)
                self.assertEqual(plugin_state(self.insert_state(e)["stateBlob"])["midiEvents"], 0)

                # A project that stores the gain (and no plugin state) plays it.
                self.load(e, MAPPED_NAME, params={"0": 0.25})
                self.assertEqual(self.insert_state(e)["params"], {"0": 0.25})
                self.assertAlmostEqual(self.heard_peak(e), DC * 2 * 0.25, places=6)

                # An automation lane on it drives it.
                lane = e.result("session.addAutomationLane", {"ownerId": "t", "param": "insert:g:Gain"})["laneId"]
                for time in (0, RATE):
                    e.result("session.setAutomationPoint", {"laneId": lane, "timeSample": time, "value": 0.125})
                self.assertAlmostEqual(self.heard_peak(e), DC * 2 * 0.125, places=6)
                log = plugin_state(self.insert_state(e)["stateBlob"])
                self.assertEqual((log["midiEvents"], log["hiddenWrites"]), (0, 0))

    def test_read_only_meters_are_reported_refused_and_never_sent(self):
        for mode, sandbox in MODES.items():
            with self.subTest(mode), self.engine(sandbox) as e:
                self.load(e, METERS_NAME)
                # The DC clip in both channels: mean and peak magnitude DC; the gain its default.
                self.heard_peak(e)
                reply = self.insert_state(e)
                self.assertEqual(reply["readOnlyParams"], {"1": DC, "2": DC, "3": 0.5})
                self.assertEqual(sorted(reply["params"]), ["0", "4", "5"])
                for name in ("Level", "1", "Peak"):
                    self.assert_refused(e, "g", name, "read-only")
                # "Gain" names the writable gain and a read-only display of it: the gain is set.
                e.result("session.setInsertParam", {"insertId": "g", "name": "Gain", "value": 0.25})
                self.assertEqual(self.insert_state(e)["params"]["0"], 0.25)
                self.assertEqual(plugin_state(self.insert_state(e)["stateBlob"])["readOnlyWrites"], 0)

                fresh = self.save_and_load_fresh(e, sandbox)
                loaded = plugin_state(self.insert_state(fresh)["stateBlob"])
                self.assertEqual((loaded["readOnlyWrites"], loaded["gain"]), (0, 0.25))

    def test_names_that_address_no_single_writable_parameter_are_refused_with_nothing_recorded(self):
        cases = [("nope", "Unknown parameter"), ("7", "Unknown parameter"), ("", "Unknown parameter"),
                 ("gain", "Unknown parameter"), ("Trim", "shared by several"), ("Level", "read-only")]
        for mode, sandbox in MODES.items():
            with self.subTest(mode), self.engine(sandbox) as e:
                self.load(e, METERS_NAME)
                for name, words in cases:
                    self.assert_refused(e, "g", name, words)
                # Each of the two "Trim" parameters is set by its key.
                e.result("session.setInsertParam", {"insertId": "g", "name": "5", "value": 0.75})
                reply = self.insert_state(e)
                self.assertEqual((reply["params"]["4"], reply["params"]["5"]), (0.5, 0.75))
                self.assertEqual(plugin_state(reply["stateBlob"])["trimB"], 0.75)

    def test_a_plugin_without_audio_output_is_refused_as_an_insert(self):
        self.assertEqual(self.plugins[MIDI_ONLY_NAME]["numOutputs"], 0)
        for mode, sandbox in MODES.items():
            for loading in ("0", "1"):
                with self.subTest(mode, async_load=loading), self.engine(sandbox, QUENLAR_PLUGIN_ASYNC_LOAD=loading) as e:
                    track = e.result("session.addTrack", {"name": "t"})["trackId"]
                    revision = e.result("session.getRevision")["revision"]
                    error = e.error("session.addInsert", {"ownerId": track, "type": self.plugin(MIDI_ONLY_NAME)})
                    self.assertEqual(error["code"], "QNL-PLUGIN-0001")
                    self.assertIn("no audio output", error["message"])
                    self.assertEqual(e.result("session.getRevision")["revision"], revision)
                    self.assertEqual(e.result("session.getState")["tracks"][0]["inserts"], [])


if __name__ == "__main__":
    unittest.main()
