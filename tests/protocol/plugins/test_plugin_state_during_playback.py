"""A plugin's state read and set while a device plays it, through the real
binary with a running JACK server, in process and sandboxed: a mono gain run as
a pair on a stereo track (QuenlarTestMonoGain) and the raw gain, each given one
of two presets again and again by "session.setInsertState" and read back by
"session.getInsertState" and "session.save" while the audio thread plays them.
Every read holds the preset just set, the engine keeps playing and answering,
and a render afterwards plays the last presets. With the engine built with
ThreadSanitizer (scripts/run-sanitizers.sh --thread) this is the run that shows
no plugin or pair wrapper touched from two threads without an order."""

import json
import os
import unittest

import test_plugins as tp
from audio_fixtures import audio_clip, read_audio_file, write_project, write_wav
from jack_server import JackServer

RATE = 44100
DC = 0.25
MODES = {"in process": "0", "sandboxed": None}
INSERTS = {"m": tp.MONO_GAIN, "r": tp.RAW_NAME}  # by the name each lists
VALUES = (0.25, 0.75)  # the presets' gains (normalized; each plugin plays 2 x gain)
ROUNDS = 30


class StateDuringPlaybackTest(tp.PluginHomeTest):
    VARIANTS = [tp.MONO_GAIN, tp.RAW]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dc = os.path.join(cls.home, "dc.wav")
        write_wav(cls.dc, RATE, [[DC] * RATE], float32=True)

    def gain(self, e, insert):
        return e.result("session.getInsertState", {"insertId": insert}, timeout=60)["params"]["0"]

    def test_states_read_and_set_while_playing_hold_the_preset_just_set(self):
        for mode, sandbox in MODES.items():
            with self.subTest(mode):
                server = JackServer(outputs=2)
                try:
                    with self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", QUENLAR_PLUGIN_SANDBOX=sandbox,
                                            **server.engine_env()) as e:
                        self.run_rounds(e)
                finally:
                    server.stop()

    def run_rounds(self, e):
        e.result("audio.start")
        path = os.path.join(self.home, "project.qnl")
        write_project(path, [{"id": "t", "clips": [audio_clip("c", self.dc, 0, RATE)], "inserts": [
            {"id": insert, "type": self.plugin(name)} for insert, name in INSERTS.items()]}])
        track = e.result("session.load", {"path": path})["tracks"][0]
        self.assertEqual([i["missing"] for i in track["inserts"]], [False, False])

        # Each insert's two presets, made while stopped.
        presets = {}
        for insert in INSERTS:
            for value in VALUES:
                e.result("session.setInsertParam", {"insertId": insert, "name": "0", "value": value})
                presets[insert, value] = e.result("session.getInsertState", {"insertId": insert})["stateBlob"]

        e.result("transport.setLoop", {"enabled": True, "startSample": 0, "endSample": RATE})
        e.result("transport.play")
        e.events = [m for m in e.events if m.get("event") != "audio.meters"]
        saved = os.path.join(self.home, "saved.qnl")
        for i in range(ROUNDS):
            value = VALUES[i % 2]
            for insert in INSERTS:
                e.result("session.setInsertState", {"insertId": insert, "stateBlob": presets[insert, value]},
                         timeout=60)
            for insert in INSERTS:
                self.assertAlmostEqual(self.gain(e, insert), value, places=6, msg=(i, insert))
            if i % 5 == 4:
                e.result("session.save", {"path": saved}, timeout=60)
                with open(saved) as f:
                    inserts = json.load(f)["tracks"][0]["inserts"]
                for saved_insert in inserts:
                    self.assertAlmostEqual(saved_insert["params"]["0"], value, places=6, msg=(i, saved_insert["id"]))
        self.assertEqual(e.result("transport.getState")["state"], "playing")
        e.wait_event("audio.meters", 20)
        e.result("transport.stop")
        # The device played all along: its meters saw the playhead move.
        positions = {m["data"]["transport"]["positionSamples"] for m in e.events if m.get("event") == "audio.meters"}
        self.assertGreater(len(positions), 1)

        last = VALUES[(ROUNDS - 1) % 2]
        out = os.path.join(self.home, "out.wav")
        e.result("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": RATE // 8, "bitDepth": 32},
                 timeout=120)
        level = DC * (2 * last) * (2 * last)
        for channel in read_audio_file(out)["channels"]:
            self.assertAlmostEqual(min(channel), level, places=6)
            self.assertAlmostEqual(max(channel), level, places=6)
        e.result("audio.stop")


if __name__ == "__main__":
    unittest.main()
