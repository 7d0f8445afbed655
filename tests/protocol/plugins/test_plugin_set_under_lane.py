"""A setting changed by "session.setInsertParam" while an automation lane
drives it, during playback on a device (a JACK server with the dummy driver:
automation comes from the audio thread, which the test pump does not run).
The record and both state views hold the value set at once, never the lane's;
once the lane is removed, or the track's automation mode is off, live
playback, "session.getState", "session.getInsertState", a save and a render
all give the value set. For the JUCE test gain and another framework's
plugin (ZamComp), in process and sandboxed, and for the built-in gain.

Levels come from the processors' definitions over a DC clip: the JUCE test
gain scales by 2 * its normalised "0"; ZamComp, below its threshold, adds
its makeup "8" of 30 dB * its normalised value; the built-in gain by its
"gainDb"."""

import json
import os
import unittest

import test_plugins as tp
from audio_fixtures import audio_clip, read_audio_file, write_project
from jack_server import JackServer
from quenlar_client import wait_until

RATE = 44100
DC = 0.5
LENGTH = RATE * 60
# Each processor: its key, its own setting, the value set under the lane, the lane's ramp and the gain of a setting.
PROCESSORS = {"test gain": (tp.GAIN, "0", 0.25, 0.35, (0.1, 0.2), lambda v: 2 * v),
              "ZamComp": (tp.ZAM_COMP, "8", 0.2, 0.3, (0.05, 0.1), lambda v: 10 ** (tp.ZAM_MAKEUP_DB * v / 20)),
              "built-in gain": ("gain", "gainDb", 0.0, -6.0, (-20.0, -19.0), lambda v: 10 ** (v / 20))}
# (processor, mode's QUENLAR_PLUGIN_SANDBOX, how the lane stops driving the setting)
CASES = [("test gain", "0", "remove"), ("test gain", None, "mode off"),
         ("ZamComp", "0", "mode off"), ("ZamComp", None, "remove"),
         ("built-in gain", None, "remove")]


def shown_params(state, insert_id):
    for track in state["tracks"]:
        for insert in track["inserts"]:
            if insert["id"] == insert_id:
                return insert["params"]
    raise AssertionError("no insert %s in the session state" % insert_id)


class SetUnderLaneTest(tp.DcHomeTest):
    VARIANTS = [tp.GAIN]
    ZAM = [tp.ZAM_COMP] if tp.zam_installed(tp.ZAM_COMP) else []

    def wait_for_lane(self, e, top):
        """Waits for a meter period at the lane's levels (the built-in gain glides to them)."""
        peak = wait_until(lambda: self.meters(e, 1)[0], lambda p: p <= top * 1.001, timeout=30)
        self.assertLessEqual(peak, top * 1.001)

    def assert_views(self, e, key, value):
        self.assertAlmostEqual(shown_params(e.result("session.getState"), "g")[key], value, delta=1e-6)
        self.assertAlmostEqual(e.result("session.getInsertState", {"insertId": "g"})["params"][key], value,
                               delta=1e-6)

    def test_a_value_set_while_a_lane_drives_it_is_the_records_and_plays_once_the_lane_goes(self):
        for label, sandbox, stop_lane in CASES:
            name, key, own, new, ramp, gain = PROCESSORS[label]
            if name != "gain" and name not in self.plugins:
                continue
            with self.subTest(processor=label, sandbox=sandbox, lane=stop_lane), JackServer(outputs=2) as server, \
                    self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", QUENLAR_PLUGIN_SANDBOX=sandbox,
                                       **server.engine_env()) as e:
                path = os.path.join(self.home, "set_under_lane.qnl")
                kind = name if name == "gain" else self.plugin(name)
                write_project(path, [{"id": "t", "clips": [audio_clip("c", self.dc, 0, LENGTH)],
                                      "inserts": [{"id": "g", "type": kind, "params": {key: own}}]}])
                e.result("session.load", {"path": path})
                lane = e.result("session.addAutomationLane", {"ownerId": "t", "param": "insert:g:" + key})["laneId"]
                # A ramp: the lane gives the processor a new value every block.
                e.result("session.setAutomationPoints", {"laneId": lane, "points": [
                    {"timeSample": 0, "value": ramp[0]}, {"timeSample": LENGTH, "value": ramp[1]}]})
                e.result("audio.start", timeout=180)
                e.result("transport.play")
                self.wait_for_lane(e, DC * gain(ramp[1]))
                e.result("session.setInsertParam", {"insertId": "g", "name": key, "value": new})
                self.assert_views(e, key, new)
                # The lane still plays after the set.
                self.wait_for_lane(e, DC * gain(ramp[1]))
                self.assert_views(e, key, new)
                if stop_lane == "remove":
                    e.result("session.removeAutomationLane", {"laneId": lane})
                else:
                    e.result("transport.setAutomationMode", {"ownerId": "t", "mode": "off"})
                heard = DC * gain(new)
                played = wait_until(lambda: self.meters(e, 1)[0], lambda peak: abs(peak - heard) <= heard * 1e-4,
                                    timeout=30)
                self.assertAlmostEqual(played, heard, delta=heard * 1e-4)
                self.assert_views(e, key, new)
                e.result("session.save", {"path": path})
                with open(path, encoding="utf-8") as saved:
                    self.assertAlmostEqual(json.load(saved)["tracks"][0]["inserts"][0]["params"][key], new,
                                           delta=1e-6)
                e.result("transport.stop")
                e.result("audio.stop")
                out = os.path.join(self.home, "set_under_lane.wav")
                e.result("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": RATE // 4,
                                            "bitDepth": 32}, timeout=120)
                rendered = max(max(c) for c in read_audio_file(out)["channels"])
                self.assertAlmostEqual(rendered, heard, delta=heard * 1e-5)


if __name__ == "__main__":
    unittest.main()
