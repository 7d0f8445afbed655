"""A lane removed while a sandboxed plugin's host is held stopped (SIGSTOP,
only this test's engine's hosts, by pid) during playback on a device (a JACK
server with the dummy driver: automation comes from the audio thread, which
the test pump does not run). The blocks the host misses leave the lane's
values waiting for it; once it runs again, live playback plays the insert's
own setting, as "session.getInsertState", the session state and a render
say, never the lane's last value. In process (nothing to stop) alike.
A host held stopped while many blocks go by is not ended for it: the
session state never shows it missing, and once resumed it plays again.

Levels come from the plugins' definitions over a DC clip: the JUCE test gain
scales by 2 * its normalised "0"; ZamComp, below its threshold, adds its
makeup "8" of 30 dB * its normalised value."""

import os
import signal
import time
import unittest

import test_plugins as tp
from audio_fixtures import audio_clip, read_audio_file, write_project
from jack_server import JackServer
from quenlar_client import wait_until
from test_plugins import host_pids, stop

RATE = 44100
DC = 0.5
LENGTH = RATE * 60
MODES = {"in process": "0", "sandboxed": None}
# Each plugin: its key, the insert's own setting, the lane's ramp and the gain of a setting.
PLUGINS = {"test gain": (tp.GAIN, "0", 0.25, (0.1, 0.2), lambda v: 2 * v),
           "ZamComp": (tp.ZAM_COMP, "8", 0.2, (0.05, 0.1), lambda v: 10 ** (tp.ZAM_MAKEUP_DB * v / 20))}


class StoppedHostLanesTest(tp.DcHomeTest):
    VARIANTS = [tp.GAIN]
    ZAM = [tp.ZAM_COMP] if tp.zam_installed(tp.ZAM_COMP) else []

    def test_a_lane_removed_while_the_host_is_stopped_leaves_the_setting_playing(self):
        for (label, (name, key, own, ramp, gain)), (mode, sandbox) in \
                [(p, m) for p in PLUGINS.items() for m in MODES.items()]:
            if name not in self.plugins:
                continue
            with self.subTest(plugin=label, mode=mode), JackServer(outputs=2) as server, \
                    self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", QUENLAR_PLUGIN_SANDBOX=sandbox,
                                       **server.engine_env()) as e:
                path = os.path.join(self.home, "lanes.qnl")
                write_project(path, [{"id": "t", "clips": [audio_clip("c", self.dc, 0, LENGTH)],
                                      "inserts": [{"id": "g", "type": self.plugin(name), "params": {key: own}}]}])
                e.result("session.load", {"path": path})
                lane = e.result("session.addAutomationLane", {"ownerId": "t", "param": "insert:g:" + key})["laneId"]
                # A ramp: the lane gives the plugin a new value every block.
                e.result("session.setAutomationPoints", {"laneId": lane, "points": [
                    {"timeSample": 0, "value": ramp[0]}, {"timeSample": LENGTH, "value": ramp[1]}]})
                e.result("audio.start", timeout=180)
                e.result("transport.play")
                lane_top = DC * gain(ramp[1])
                self.assertLessEqual(max(self.meters(e, 3)), lane_top * 1.001)
                pids = host_pids(e) if sandbox is None else []
                for pid in pids:
                    stop(pid)
                # Blocks go by that the host misses (they pass through), then the lane goes.
                if pids:
                    wait_until(lambda: self.meters(e, 1)[0], lambda peak: peak == DC, timeout=60)
                self.meters(e, 3)
                e.result("session.removeAutomationLane", {"laneId": lane})
                self.meters(e, 3)
                for pid in pids:
                    os.kill(pid, signal.SIGCONT)
                # The plugin plays its own setting again (a block it misses on a
                # loaded machine passes through, so one whole meter period is looked for).
                heard = DC * gain(own)
                played = wait_until(lambda: self.meters(e, 1)[0], lambda peak: abs(peak - heard) <= heard * 1e-4,
                                    timeout=30)
                self.assertAlmostEqual(played, heard, delta=heard * 1e-4)
                self.assertAlmostEqual(e.result("session.getInsertState", {"insertId": "g"})["params"][key], own,
                                       delta=1e-6)
                e.result("transport.stop")
                e.result("audio.stop")
                out = os.path.join(self.home, "lanes.wav")
                e.result("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": RATE // 4,
                                            "bitDepth": 32}, timeout=120)
                rendered = max(max(c) for c in read_audio_file(out)["channels"])
                self.assertAlmostEqual(rendered, heard, delta=heard * 1e-5)

    def test_a_host_stopped_past_many_blocks_is_not_ended_and_plays_once_resumed(self):
        # Sandboxed (in process there is no host to stop). The host is held
        # stopped for some 860 blocks of the server's 256 frames, past the 400
        # missed in a row after which no block waits for it.
        for label, (name, key, own, _ramp, gain) in PLUGINS.items():
            if name not in self.plugins:
                continue
            with self.subTest(plugin=label), JackServer(outputs=2) as server, \
                    self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", QUENLAR_PLUGIN_SANDBOX=None,
                                       **server.engine_env()) as e:
                path = os.path.join(self.home, "held.qnl")
                write_project(path, [{"id": "t", "clips": [audio_clip("c", self.dc, 0, LENGTH)],
                                      "inserts": [{"id": "g", "type": self.plugin(name), "params": {key: own}}]}])
                e.result("session.load", {"path": path})
                e.result("audio.start", timeout=180)
                e.result("transport.play")
                heard = DC * gain(own)
                self.assertAlmostEqual(wait_until(lambda: self.meters(e, 1)[0],
                                                  lambda peak: abs(peak - heard) <= heard * 1e-4, timeout=30),
                                       heard, delta=heard * 1e-4)
                pids = host_pids(e)
                self.assertTrue(pids)
                try:
                    for pid in pids:
                        stop(pid)
                    # Its blocks pass through, then 5 s of them go by.
                    wait_until(lambda: self.meters(e, 1)[0], lambda peak: peak == DC, timeout=60)
                    time.sleep(5)
                    insert = e.result("session.getState")["tracks"][0]["inserts"][0]
                    self.assertFalse(insert["missing"], "a stopped host is not ended")
                    self.assertEqual(insert["loadError"], "")
                finally:
                    for pid in pids:
                        os.kill(pid, signal.SIGCONT)
                played = wait_until(lambda: self.meters(e, 1)[0], lambda peak: abs(peak - heard) <= heard * 1e-4,
                                    timeout=30)
                self.assertAlmostEqual(played, heard, delta=heard * 1e-4)
                self.assertFalse(e.result("session.getState")["tracks"][0]["inserts"][0]["missing"])
                self.assertNotIn("missing", e.result("session.getInsertState", {"insertId": "g"}))


if __name__ == "__main__":
    unittest.main()
