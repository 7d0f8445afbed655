"""Records turned into processors, through the real binary: inserts and
instruments read from a project file get live processors with their stored
parameters; records whose processor cannot be made stay in the session, marked
missing; plugin instruments without background loading are refused with the
plugin host's reason."""

import json
import os
import shutil
import tempfile
import unittest

import test_plugins
from quenlar_client import Engine

INSTRUMENTS = ["synth", "keys", "pad", "bass", "pluck", "drumkit"]


class RecordProcessorsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-processors-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def engine(self, **env):
        e = Engine(env=dict({"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")}, **env))
        self.addCleanup(e.close)
        return e

    def test_inserts_from_a_project_run_with_their_stored_parameters(self):
        doc = {"schemaVersion": 24, "sampleRate": 48000,
               "tracks": [{"id": "t", "instrument": "drumkit", "instrumentParams": {"tune": 12},
                           "inserts": [
                               # 100.9 samples: a latency insert delays by whole samples, toward zero.
                               {"id": "delay", "type": "latency", "params": {"samples": 100.9}},
                               {"id": "bypassed", "type": "latency", "params": {"samples": 50}, "bypassed": True},
                               {"id": "level", "type": "gain", "params": {"gainDb": -6}},
                               {"id": "unknown", "type": "nope"},
                               {"id": "plugin", "type": "plugin:com.example.Missing"}]}]}
        path = os.path.join(self.dir, "inserts.qnl")
        with open(path, "w") as f:
            json.dump(doc, f)
        e = self.engine(QUENLAR_PLUGIN_ASYNC_LOAD="0")
        track = e.result("session.load", {"path": path})["tracks"][0]
        inserts = {i["id"]: i for i in track["inserts"]}
        self.assertEqual(list(inserts), ["delay", "bypassed", "level", "unknown", "plugin"])
        self.assertEqual(inserts["delay"]["latencySamples"], 100)
        self.assertEqual(inserts["bypassed"]["latencySamples"], 50)
        self.assertEqual(inserts["level"]["latencySamples"], 0)
        # Only the processors that play add to the path: the bypassed one does not.
        self.assertEqual(track["pathLatencySamples"], 100)
        self.assertEqual([i["missing"] for i in track["inserts"]], [False, False, False, True, True])
        self.assertFalse(track["instrumentMissing"])
        self.assertEqual(track["instrument"], "drumkit")

    def test_every_built_in_instrument_makes_an_instrument_track(self):
        e = self.engine()
        for instrument in INSTRUMENTS:
            with self.subTest(instrument=instrument):
                res = e.result("session.addTrack", {"instrument": instrument, "midiClip": {
                    "timelineStartSample": 0, "lengthSamples": 48000,
                    "notes": [{"startSample": 0, "lengthSamples": 24000, "pitch": 60}]}})
                track = next(t for t in res["tracks"] if t["id"] == res["trackId"])
                self.assertEqual(track["instrument"], instrument)
                self.assertFalse(track["instrumentMissing"])
                self.assertEqual(track["pathLatencySamples"], 0)

    def test_plugin_instruments_without_background_loading_report_the_hosts_reason(self):
        # The database knows a plugin whose bundle has gone since it was probed.
        gone = os.path.join(self.dir, "Gone.vst3")
        shutil.copytree(os.path.join(test_plugins.plugin_dir(), test_plugins.GAIN + ".vst3"), gone)
        binary = os.path.join(gone, "Contents", "x86_64-linux")
        os.rename(os.path.join(binary, test_plugins.GAIN + ".so"), os.path.join(binary, "Gone.so"))
        db = os.path.join(self.dir, "plugins.json")
        (known,) = test_plugins.make_database(db, [gone]).values()
        shutil.rmtree(gone)
        e = self.engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", QUENLAR_PLUGIN_DB=db)
        cases = [
            ("plugin:com.example.Missing",
             "Cannot instantiate instrument: Plugin not in database (run plugins.scan): com.example.Missing", ""),
            # After "failed to load: " comes the plugin format's own reason.
            ("plugin:" + known["identifier"], "Cannot instantiate instrument: Plugin failed to load: ", "reason"),
        ]
        for instrument, message, reason in cases:
            with self.subTest(instrument=instrument):
                error = e.error("session.addTrack", {"instrument": instrument})
                self.assertEqual((error["code"], error["recoverable"]), ("QNL-PLUGIN-0002", True))
                self.assertEqual(error["message"][:len(message)], message)
                self.assertEqual(len(error["message"]) > len(message), bool(reason), error["message"])
        self.assertEqual(e.result("session.getState")["tracks"], [])


if __name__ == "__main__":
    unittest.main()
