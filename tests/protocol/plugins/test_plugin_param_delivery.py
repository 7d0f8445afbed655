"""Parameter changes reach the plugin's processor and its saved state whatever
the plugin does with process calls of no samples, through the real binary, in
process and sandboxed, with and without a running device. The plugin here is
QuenlarRawGainLazy: the raw gain (a gain of 2 * parameter "0", whose state
holds the gain) that returns from a call of no samples without reading the
changes it brings, as some plugin frameworks do."""

import json
import os
import time
import unittest

import test_plugins as tp
from audio_fixtures import audio_clip, read_audio_file, write_project, write_wav
from jack_server import JackServer
from test_plugin_other_makers import stored_report

RATE = 44100
DC = 0.5
CLIP = 10 * RATE  # longer than any wait for the meters, so that a play never runs past its end
LAZY = "QuenlarRawGainLazy"
LAZY_NAME = "Quenlar Rå Gain Lazy"
MODES = {"in process": "0", "sandboxed": None}
DEVICE = {"no device": False, "jackd": True}


class ParamDeliveryTest(tp.PluginHomeTest):
    VARIANTS = [LAZY, tp.RAW]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dc = os.path.join(cls.home, "dc.wav")
        write_wav(cls.dc, RATE, [[DC] * CLIP], float32=True)

    def engine(self, sandbox, server=None):
        env = {"QUENLAR_PLUGIN_ASYNC_LOAD": "0", "QUENLAR_PLUGIN_SANDBOX": sandbox, "QUENLAR_CHAIN_SUSPEND_MS": "0"}
        if server is not None:
            env.update(server.engine_env())
        return self.plugin_engine(**env)

    def load(self, e, name, params=None):
        path = os.path.join(self.home, "project.qnl")
        insert = {"id": "g", "type": self.plugin(name)}
        if params is not None:
            insert["params"] = params
        write_project(path, [{"id": "t", "clips": [audio_clip("c", self.dc, 0, CLIP)], "inserts": [insert]}])
        track = e.result("session.load", {"path": path})["tracks"][0]
        self.assertEqual(track["inserts"][0]["missing"], False)

    def render(self, e):
        out = os.path.join(self.home, "out.wav")
        e.result("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": RATE // 8, "bitDepth": 32},
                 timeout=120)
        return read_audio_file(out)["channels"]

    def stored_gain(self, e):
        return stored_report(e.result("session.getInsertState", {"insertId": "g"})["stateBlob"])[0]

    def heard_peak(self, e, device):
        """The output peak of the clip played from its start."""
        # The plugin writes a report (its first sample -1) into every block of
        # silent input, as past the clip's end: a meter period counts only when
        # the transport played the clip from before the period began to after
        # it ended. Meters are taken in order from before the play on, so a
        # test process scheduled late still reads those of the clip's start.
        e.events = [m for m in e.events if m.get("event") != "audio.meters"]
        e.result("transport.locate", {"positionSamples": 0})
        e.result("transport.play")
        try:
            if not device:
                return max(e.result("audio.testPump", {"blocks": 8})["channelPeaks"])
            deadline = time.monotonic() + 20
            before = None
            while time.monotonic() < deadline:
                data = e.wait_event("audio.meters", 20)["data"]
                transport = data["transport"]
                inside = transport["state"] == "playing" and RATE // 4 < transport["positionSamples"] < CLIP - RATE
                if inside and before is not None:
                    peaks = data["outPeak"] if isinstance(data["outPeak"], list) else [data["outPeak"]]
                    return max(peaks)
                before = transport["positionSamples"] if inside else None
            self.fail("the clip was not heard through a whole meter period")
        finally:
            e.result("transport.stop")

    def test_a_change_while_stopped_reaches_the_processor_and_every_state(self):
        # Each change is read back before anything plays: the state read, the
        # save, the render and the play all hear the gain it sets (2 * value).
        steps = [("set", 0.25), ("set", 0.75), ("undo", 0.25), ("redo", 0.75), ("set", 0.125)]
        cases = [(mode, device, pause) for mode in MODES for device in DEVICE for pause in (0.0, 0.2)]
        for mode, device, pause in cases:
            with self.subTest(mode=mode, device=device, pause=pause):
                server = JackServer(outputs=2) if DEVICE[device] else None
                try:
                    with self.engine(MODES[mode], server) as e:
                        if server is not None:
                            e.result("audio.start")
                        self.load(e, LAZY_NAME)
                        for how, value in steps:
                            if how == "set":
                                e.result("session.setInsertParam", {"insertId": "g", "name": "0", "value": value})
                            else:
                                e.result("edit." + how)
                            time.sleep(pause)
                            self.assertAlmostEqual(self.stored_gain(e), value, places=6, msg=how)
                        value = steps[-1][1]
                        self.assertAlmostEqual(self.heard_peak(e, DEVICE[device]), DC * 2 * value, places=6)
                        self.assertEqual(self.render(e), [[DC * 2 * value] * (RATE // 8)] * 2)

                        # The saved state itself holds the change: loaded without the
                        # record's parameters, the plugin plays it.
                        saved = os.path.join(self.home, "saved.qnl")
                        e.result("session.save", {"path": saved})
                        with open(saved) as f:
                            project = json.load(f)
                        insert = project["tracks"][0]["inserts"][0]
                        self.assertAlmostEqual(stored_report(insert["stateBlob"])[0], value, places=6)
                        insert.pop("params", None)
                        with open(saved, "w") as f:
                            json.dump(project, f)
                        e.result("session.load", {"path": saved})
                        self.assertAlmostEqual(self.stored_gain(e), value, places=6)
                        self.assertEqual(self.render(e), [[DC * 2 * value] * (RATE // 8)] * 2)
                        self.assertAlmostEqual(self.heard_peak(e, DEVICE[device]), DC * 2 * value, places=6)
                        if server is not None:
                            e.result("audio.stop")
                finally:
                    if server is not None:
                        server.stop()

    def test_a_preset_set_after_a_change_is_not_overwritten_by_it(self):
        # A change still waiting for a block must not land on top of a state set after it.
        for mode, sandbox in MODES.items():
            with self.subTest(mode), self.engine(sandbox) as e:
                self.load(e, LAZY_NAME, {"0": 0.25})
                preset = e.result("session.getInsertState", {"insertId": "g"})["stateBlob"]
                e.result("session.setInsertParam", {"insertId": "g", "name": "0", "value": 0.75})
                e.result("session.setInsertState", {"insertId": "g", "stateBlob": preset})
                self.assertAlmostEqual(self.stored_gain(e), 0.25, places=6)
                self.assertAlmostEqual(self.heard_peak(e, False), DC * 0.5, places=6)


if __name__ == "__main__":
    unittest.main()
