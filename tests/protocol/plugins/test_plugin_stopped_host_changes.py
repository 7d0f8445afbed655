"""Every change the front end makes while a sandboxed plugin's host is held
stopped (SIGSTOP, only this test's engine's hosts, by pid) is kept exactly as
made: by name, by index, a parameter set to its own value, a fader drag of
300 values (more than a parameter ring holds) and a state of any size (a few
bytes, 300 kB). At once, while the host stays stopped, the record
("session.getInsertState"), a render and a save hold the change; resumed
(SIGCONT), the plugin itself holds it and plays it; no host is ended.

The gains scale by 2 * their normalised value "0" (named "Gain"); the JUCE
test gain has a second parameter "1", left alone."""

import json
import os
import signal
import struct
import unittest
import xml.etree.ElementTree as ET

import test_plugins as tp
from audio_fixtures import audio_clip, read_audio_file, write_project, write_wav
from test_plugin_other_makers import juce_base64, juce_base64_text, stored_report
from test_plugins import ended, host_pids, stop

RATE = 44100
DC = 0.5
BEFORE = 0.75  # the gain set before the host is stopped
AFTER = 0.4    # the gain every change leaves
DRAG = 300     # values of the fader drag; a parameter ring holds 255
BIG_STATE = 300 * 1024
BYPASS_OFF = 0.0  # the JUCE test gain's second parameter "1", its VST3 bypass, as loaded


def raw_state(like_blob, gain, padding):
    """A hosted state of the raw gain like `like_blob` whose plugin state sets
    `gain`, followed by `padding` bytes the plugin ignores."""
    data = juce_base64(like_blob)
    length = struct.unpack("<I", data[4:8])[0]
    root = ET.fromstring(data[8:8 + length].rstrip(b"\0"))
    plugin = b"QRG1" + struct.pack("<f", gain) + bytes(88) + b"\x55" * padding
    root.find("IComponent").text = juce_base64_text(plugin)
    text = ET.tostring(root) + b"\0"
    return juce_base64_text(struct.pack("<II", 0x21324356, len(text)) + text)


class StoppedHostChangesTest(tp.PluginHomeTest):
    VARIANTS = [tp.RAW, tp.GAIN]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dc = os.path.join(cls.home, "dc.wav")
        write_wav(cls.dc, RATE, [[DC] * RATE], float32=True)
        # A hosted state of the raw gain, the frame of the states the rows set.
        with cls.plugin_engine(cls, QUENLAR_PLUGIN_ASYNC_LOAD="0", QUENLAR_PLUGIN_SANDBOX=None) as e:
            insert = e.result("session.addInsert", {"ownerId": "master", "type": cls.plugin(cls, tp.RAW_NAME)})
            cls.raw_frame = e.result("session.getInsertState", {"insertId": insert["insertId"]})["stateBlob"]

    def load(self, e, plugin):
        path = os.path.join(self.home, "stopped.qnl")
        write_project(path, [{"id": "t", "clips": [audio_clip("c", self.dc, 0, RATE)],
                              "inserts": [{"id": "g", "type": self.plugin(plugin), "params": {"0": BEFORE}}]}])
        self.assertFalse(e.result("session.load", {"path": path})["tracks"][0]["inserts"][0]["missing"])

    def render_level(self, e):
        out = os.path.join(self.home, "stopped.wav")
        e.result("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": RATE // 8, "bitDepth": 32},
                 timeout=120)
        channels = read_audio_file(out)["channels"]
        self.assertEqual(min(channels[0]), max(channels[0]), "a steady level")
        return channels[0][0]

    def saved_insert(self, e):
        path = os.path.join(self.home, "stopped-saved.qnl")
        e.result("session.save", {"path": path}, timeout=60)
        with open(path) as f:
            return json.load(f)["tracks"][0]["inserts"][0]

    def set_gain(self, e, name, value, transient=False):
        params = {"insertId": "g", "name": name, "value": value}
        if transient:
            params["transient"] = True
        e.result("session.setInsertParam", params, timeout=60)

    # Each change, made while the host is stopped, leaves the gain at AFTER
    # (unless its row says otherwise); it returns the state it set, if any.
    def by_name(self, e):
        self.set_gain(e, "Gain", AFTER)

    def by_index(self, e):
        self.set_gain(e, "0", AFTER)

    def other_to_its_own_value(self, e):
        # Only the other parameter is touched, set to the value it has (the
        # VST3 bypass, off): the gain stays as it was.
        self.set_gain(e, "1", BYPASS_OFF)

    def drag(self, e):
        for k in range(DRAG):
            self.set_gain(e, "Gain", (k + 1) / DRAG, transient=True)
        self.set_gain(e, "Gain", AFTER)

    def small_state(self, e):
        blob = raw_state(self.raw_frame, AFTER, 0)
        e.result("session.setInsertState", {"insertId": "g", "stateBlob": blob}, timeout=60)
        return blob

    def big_state(self, e):
        blob = raw_state(self.raw_frame, AFTER, BIG_STATE)
        self.assertGreater(len(blob), BIG_STATE)
        e.result("session.setInsertState", {"insertId": "g", "stateBlob": blob}, timeout=60)
        return blob

    def state_then_change(self, e):
        # A state, then a change after it: the change lands on top of the state.
        blob = raw_state(self.raw_frame, 0.1, BIG_STATE)
        e.result("session.setInsertState", {"insertId": "g", "stateBlob": blob}, timeout=60)
        self.set_gain(e, "Gain", AFTER)
        return blob

    def test_changes_made_while_the_host_is_stopped_are_kept_and_reach_the_plugin(self):
        # (plugin, change, the gain it leaves)
        cases = [(tp.RAW_NAME, self.by_name, AFTER), (tp.GAIN, self.by_name, AFTER),
                 (tp.RAW_NAME, self.by_index, AFTER), (tp.GAIN, self.other_to_its_own_value, BEFORE),
                 (tp.RAW_NAME, self.drag, AFTER), (tp.GAIN, self.drag, AFTER),
                 (tp.RAW_NAME, self.small_state, AFTER), (tp.RAW_NAME, self.big_state, AFTER),
                 (tp.RAW_NAME, self.state_then_change, AFTER)]
        for plugin, change, gain in cases:
            with self.subTest(plugin=plugin, change=change.__name__), \
                    self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", QUENLAR_PLUGIN_SANDBOX=None,
                                      QUENLAR_CHAIN_SUSPEND_MS="0") as e:
                self.load(e, plugin)
                # Nothing reads the plugin's parameters before the stop: the
                # engine knows them only from the load and the changes.
                self.assertAlmostEqual(self.render_level(e), DC * 2 * BEFORE, places=6)
                others = {"1": BYPASS_OFF} if plugin == tp.GAIN else {}
                pids = host_pids(e)
                self.assertTrue(pids)
                try:
                    for pid in pids:
                        stop(pid)
                    state = change(e)
                    # At once, the host still stopped: the record, a render and a save.
                    now = e.result("session.getInsertState", {"insertId": "g"}, timeout=60)
                    if "0" in now["params"] or state is None:
                        self.assertAlmostEqual(now["params"]["0"], gain, places=6)
                    for key, value in others.items():
                        if key in now["params"]:
                            self.assertAlmostEqual(now["params"][key], value, places=6, msg=key)
                    if state is not None:
                        self.assertEqual(now["stateBlob"], state)
                    self.assertAlmostEqual(self.render_level(e), DC * 2 * gain, places=6)
                    saved = self.saved_insert(e)
                    if state is not None:
                        self.assertEqual(saved["stateBlob"], state)
                    if "0" in saved.get("params", {}) or state is None:
                        self.assertAlmostEqual(saved["params"]["0"], gain, places=6)
                    self.assertTrue(all(not ended(pid) for pid in pids), "stopped, not ended")
                finally:
                    for pid in pids:
                        try:
                            os.kill(pid, signal.SIGCONT)
                        except ProcessLookupError:
                            pass  # ended: seen below
                # Resumed: the plugin itself holds the change, and plays it.
                fresh = e.result("session.getInsertState", {"insertId": "g"}, timeout=60)
                self.assertNotIn("missing", fresh)
                self.assertAlmostEqual(fresh["params"]["0"], gain, places=6)
                for key, value in others.items():
                    self.assertAlmostEqual(fresh["params"][key], value, places=6, msg=key)
                if plugin == tp.RAW_NAME:
                    self.assertAlmostEqual(stored_report(fresh["stateBlob"])[0], gain, places=6)
                self.assertAlmostEqual(self.heard_peak(e), DC * 2 * gain, places=6)
                self.assertAlmostEqual(self.render_level(e), DC * 2 * gain, places=6)
                self.assertEqual(sorted(host_pids(e)), sorted(pids), "the same hosts serve on")


if __name__ == "__main__":
    unittest.main()
