"""The roles of a plugin's parameters hold for plugins that JUCE's VST3
hosting runs too, through the real binary, in process and sandboxed: the
JUCE-built test plugins (QuenlarTestRoles: a gain with a read-only meter and
three programs, which JUCE's VST3 wrapper gives a program-change parameter;
QuenlarTestSynth: an instrument, to which the wrapper adds 2,080 parameters
mapped to MIDI controllers) and, when Debian's zam-plugins are installed, a
plugin of another framework (DPF's ZamComp). The JUCE-built plugins log in
their state what the instance was sent since it was made (program loads,
writes of the meter, MIDI controller events), which a restored state leaves
alone."""

import os
import struct
import unittest
import xml.etree.ElementTree as ET

import test_plugins as tp
from audio_fixtures import audio_clip, write_project, write_wav
from test_plugin_other_makers import component_state

RATE = 44100
DC = 0.5
MODES = {"in process": "0", "sandboxed": None}
ROLES, SYNTH = "QuenlarTestRoles", tp.SYNTH
# QuenlarTestRoles's parameters as JUCE's hosting lists them, keyed by index:
# the plugin's gain and meter, then the bypass and the program change its
# VST3 wrapper adds.
GAIN, METER, BYPASS, PROGRAM = "0", "1", "2", "3"
# The programs' gains (normalised), as the plugin defines them.
PROGRAM_GAINS = [0.25, 0.5, 0.75]
# QuenlarTestSynth's: its level, then the wrapper's bypass.
LEVEL, SYNTH_BYPASS = "0", "1"
BAD_PARAM = "QNL-BRIDGE-0004"


def plugin_log(state_blob):
    """The JUCE-built test plugin's own state: its XML attributes."""
    data = component_state(state_blob)
    magic, length = struct.unpack("<II", data[:8])
    assert magic == 0x21324356, hex(magic)
    return ET.fromstring(data[8:8 + length].rstrip(b"\0")).attrib


class RolesTest(tp.PluginHomeTest):
    """What the cases below share: a DC clip through the insert "g"."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dc = os.path.join(cls.home, "dc.wav")
        write_wav(cls.dc, RATE, [[DC] * RATE], float32=True)

    def engine(self, sandbox):
        return self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", QUENLAR_PLUGIN_SANDBOX=sandbox,
                                  QUENLAR_CHAIN_SUSPEND_MS="0")

    def load(self, e, plugin_type):
        path = os.path.join(self.home, "project.qnl")
        write_project(path, [{"id": "t", "clips": [audio_clip("c", self.dc, 0, RATE)],
                              "inserts": [{"id": "g", "type": plugin_type}]}])
        track = e.result("session.load", {"path": path})["tracks"][0]
        self.assertEqual(track["inserts"][0]["missing"], False)

    def assert_refused(self, e, name, words):
        """setInsertParam with `name` is refused with words of `words` and records nothing."""
        revision = e.result("session.getRevision")["revision"]
        history = e.result("edit.getHistory")
        error = e.error("session.setInsertParam", {"insertId": "g", "name": name, "value": 0.1})
        self.assertEqual(error["code"], BAD_PARAM, name)
        self.assertIn(words, error["message"], name)
        self.assertEqual(e.result("session.getRevision")["revision"], revision, name)
        self.assertEqual(e.result("edit.getHistory"), history, name)


class JuceParamRolesTest(RolesTest):
    VARIANTS = [ROLES, SYNTH]

    def test_the_program_change_is_never_stored_and_a_restored_state_survives(self):
        for mode, sandbox in MODES.items():
            with self.subTest(mode), self.engine(sandbox) as e:
                self.load(e, self.plugin(ROLES))
                self.assertEqual(self.insert_state(e)["params"], {GAIN: 0.5, BYPASS: 0.0})
                # Setting the program loads it: the record follows what the plugin then reports.
                e.result("session.setInsertParam", {"insertId": "g", "name": "Program", "value": 1.0})
                reply = self.insert_state(e)
                self.assertEqual(reply["params"], {GAIN: PROGRAM_GAINS[2], BYPASS: 0.0})
                self.assertEqual((plugin_log(reply["stateBlob"])["program"],
                                  plugin_log(reply["stateBlob"])["programLoads"]), ("2", "1"))

                fresh = self.save_and_load_fresh(e, sandbox)
                reply = self.insert_state(fresh)
                self.assertEqual(reply["params"], {GAIN: PROGRAM_GAINS[2], BYPASS: 0.0})
                loaded = plugin_log(reply["stateBlob"])
                self.assertEqual((loaded["program"], loaded["programLoads"]), ("2", "0"))

                copied = fresh.result("session.copyInsert", {"insertId": "g", "ownerId": "t"})["insertId"]
                copy = plugin_log(self.insert_state(fresh, copied)["stateBlob"])
                self.assertEqual((copy["program"], copy["programLoads"]), ("2", "0"))
                fresh.result("session.removeInsert", {"insertId": copied})

                # The first change after the load is heard (gain = 2 x normalised).
                fresh.result("session.setInsertParam", {"insertId": "g", "name": "Gain", "value": 0.25})
                self.assertAlmostEqual(self.heard_peak(fresh), DC * 2 * 0.25, places=6)
                self.assertEqual(plugin_log(self.insert_state(fresh)["stateBlob"])["programLoads"], "0")

    def test_a_read_only_meter_is_refused_never_stored_nor_sent(self):
        for mode, sandbox in MODES.items():
            with self.subTest(mode), self.engine(sandbox) as e:
                self.load(e, self.plugin(ROLES))
                self.heard_peak(e)
                for name in ("Meter", METER):
                    self.assert_refused(e, name, "read-only")
                reply = self.insert_state(e)
                self.assertNotIn(METER, reply["params"])
                # JUCE's hosting keeps no value the plugin wrote: the meter is left out.
                self.assertNotIn(METER, reply.get("readOnlyParams", {}))
                e.result("session.setInsertParam", {"insertId": "g", "name": "Gain", "value": 0.25})
                fresh = self.save_and_load_fresh(e, sandbox)
                self.heard_peak(fresh)
                loaded = plugin_log(self.insert_state(fresh)["stateBlob"])
                self.assertEqual((loaded["meterWrites"], loaded["gain"]), ("0", "0.5"))

    def test_midi_mapped_parameters_are_never_stored_nor_sent(self):
        for mode, sandbox in MODES.items():
            with self.subTest(mode), self.engine(sandbox) as e:
                self.load(e, self.plugin(SYNTH))
                e.result("session.setInsertParam", {"insertId": "g", "name": "Level", "value": 0.5})
                self.heard_peak(e)
                reply = self.insert_state(e)
                self.assertEqual(reply["params"], {LEVEL: 0.5, SYNTH_BYPASS: 0.0})
                self.assertEqual(plugin_log(reply["stateBlob"])["ccEvents"], "0")
                for name in ("MIDI CC 0|7", "2"):
                    self.assert_refused(e, name, "Unknown parameter")

                fresh = self.save_and_load_fresh(e, sandbox)
                self.heard_peak(fresh)
                loaded = plugin_log(self.insert_state(fresh)["stateBlob"])
                self.assertEqual((loaded["ccEvents"], loaded["level"]), ("0", "0.5"))


@tp.needs_zam(tp.ZAM_COMP)
class ZamCompRolesTest(RolesTest):
    """DPF's ZamComp: parameters 0 and 1 (buffer size, sample rate) hidden and
    read-only, 2 its hidden program change, 11 and 12 its meters (read-only)."""
    VARIANTS = []
    ZAM = [tp.ZAM_COMP]

    def test_only_settings_are_stored_and_set(self):
        for mode, sandbox in MODES.items():
            with self.subTest(mode), self.engine(sandbox) as e:
                self.load(e, self.plugin(tp.ZAM_COMP))
                self.assertEqual(sorted(self.insert_state(e)["params"], key=int), [str(k) for k in range(3, 11)])
                for name in ("Gain Reduction", "11", "12"):
                    self.assert_refused(e, name, "read-only")
                for name in ("0", "1", "2"):
                    self.assert_refused(e, name, "Unknown parameter")
                e.result("session.setInsertParam", {"insertId": "g", "name": "Threshold", "value": 0.5})
                fresh = self.save_and_load_fresh(e, sandbox)
                self.assertEqual(self.insert_state(fresh)["params"]["7"], 0.5)


if __name__ == "__main__":
    unittest.main()
