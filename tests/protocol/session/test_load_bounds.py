"""What a project file can ask for stays inside what the engine holds: gains,
pans, tempo and signature read from a file get the bounds of the commands that
set them; buses and inserts beyond the session limits are dropped; a load
starts every fader where the file puts it (no ramp carried over from the
session before); and a load whose plugin is missing leaves the session clean."""

import json
import os
import shutil
import tempfile
import time
import unittest

from audio_fixtures import write_wav
from quenlar_client import Engine

RATE = 44100
BLOCK = 512
DC = 0.5
MAX_GAIN = 4.0  # what "session.setMaster", "session.setTrack" and "session.setSend" clamp gains to
MAX_BUSES = 32
MAX_INSERTS_PER_SESSION = 1024
INSERTS_PER_CHAIN = 32


def project(**fields):
    doc = {"schemaVersion": 1, "tracks": []}
    doc.update(fields)
    return doc


class LoadBoundsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-bounds-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.wav = os.path.join(self.dir, "dc.wav")
        write_wav(self.wav, RATE, [[DC] * RATE, [DC] * RATE], float32=True)
        self.e = Engine(env={"QUENLAR_TEST_MODE": "1", "QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")})
        self.addCleanup(self.e.close)

    def load(self, doc, name="p.qnl"):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            json.dump(doc, f)
        return self.e.result("session.load", {"path": path})

    def track(self, **fields):
        return dict({"id": "t1", "name": "T", "clips": [{"id": "c1", "filePath": self.wav,
                                                         "timelineStartSample": 0, "lengthSamples": RATE}]},
                    **fields)

    def test_bounded_values_read_as_the_commands_would_set_them(self):
        # (what the file holds, how to read it from the state, what the commands' bounds give)
        master = lambda s: s["masterGain"]  # noqa: E731
        strip = lambda key: lambda s: s["tracks"][0][key]  # noqa: E731
        cases = [
            ({"masterGain": 1e6}, master, MAX_GAIN),
            ({"masterGain": -3}, master, 0.0),
            ({"tracks": [{"id": "t1", "gain": 1e6}]}, strip("gain"), MAX_GAIN),
            ({"tracks": [{"id": "t1", "gain": -1}]}, strip("gain"), 0.0),
            ({"tracks": [{"id": "t1", "pan": 7}]}, strip("pan"), 1.0),
            ({"tracks": [{"id": "t1", "pan": -7}]}, strip("pan"), -1.0),
            ({"buses": [{"id": "b1", "gain": 50, "pan": 3}]}, lambda s: [s["buses"][0]["gain"], s["buses"][0]["pan"]],
             [MAX_GAIN, 1.0]),
            ({"buses": [{"id": "b1"}], "tracks": [{"id": "t1", "sends": [{"busId": "b1", "gain": 1e9}]}]},
             lambda s: s["tracks"][0]["sends"][0]["gain"], MAX_GAIN),
            ({"tracks": [{"id": "t1", "clips": [{"id": "m", "kind": "midi", "lengthSamples": 10, "gain": 99}]}]},
             lambda s: s["tracks"][0]["clips"][0]["gain"], MAX_GAIN),
            # a tempo is held to what "session.setTempo" accepts; a signature outside it reads as absent
            ({"bpm": 1e6}, lambda s: [s["metadata"]["bpm"], s["metadata"]["tempoMap"]], [400, [{"bpm": 400, "sample": 0}]]),
            ({"bpm": 5}, lambda s: s["metadata"]["bpm"], 20),
            ({"tempoMap": [{"sample": 0, "bpm": 90}, {"sample": 10, "bpm": 1000}]},
             lambda s: s["metadata"]["tempoMap"], [{"bpm": 90, "sample": 0}, {"bpm": 400, "sample": 10}]),
            ({"sigNumerator": 99, "sigDenominator": 3},
             lambda s: [s["metadata"]["sigNumerator"], s["metadata"]["sigDenominator"]], [4, 4]),
        ]
        for fields, read, expected in cases:
            with self.subTest(fields=fields):
                self.assertEqual(read(self.load(project(**fields))), expected)
                self.assertEqual(read(self.e.result("session.getState")), expected)

    def test_a_master_gain_beyond_the_bound_plays_at_the_bound(self):
        self.load(project(masterGain=1e6, tracks=[self.track()]))
        peaks = self.steady()
        for peak in peaks:
            self.assertAlmostEqual(peak, DC * MAX_GAIN, places=5)

    def steady(self):
        self.e.result("transport.locate", {"positionSamples": 0})
        self.e.result("transport.play")
        self.e.result("audio.testPump", {"blocks": 2, "blockSize": BLOCK})
        return self.e.result("audio.testPump", {"blocks": 2, "blockSize": BLOCK})["channelPeaks"]

    def test_a_load_starts_every_fader_where_the_file_puts_it(self):
        # A session playing at a high gain, then a file with the same ids at a low one:
        # the first block after the load plays the file's gain, not a ramp down from the old one.
        quiet = 0.25
        for name, loud, soft in (
                ("master", {"masterGain": MAX_GAIN}, {"masterGain": quiet}),
                ("track", {"tracks": [self.track(gain=MAX_GAIN)]}, {"tracks": [self.track(gain=quiet)]}),
                ("bus", {"buses": [{"id": "b1", "gain": MAX_GAIN}], "tracks": [self.track(output="b1")]},
                 {"buses": [{"id": "b1", "gain": quiet}], "tracks": [self.track(output="b1")]})):
            with self.subTest(fader=name):
                loud.setdefault("tracks", [self.track()])
                soft.setdefault("tracks", [self.track()])
                self.load(project(**loud), "loud.qnl")
                for peak in self.steady():
                    self.assertAlmostEqual(peak, DC * MAX_GAIN, places=5)
                self.e.result("transport.stop")
                self.load(project(**soft), "soft.qnl")
                self.e.result("transport.locate", {"positionSamples": 0})
                self.e.result("transport.play")
                first = self.e.result("audio.testPump", {"blocks": 1, "blockSize": BLOCK})["channelPeaks"]
                for peak in first:
                    self.assertLessEqual(peak, DC * quiet + 1e-6)
                self.e.result("transport.stop")

    def test_buses_beyond_the_limit_are_dropped_and_the_commands_keep_the_same_limit(self):
        buses = [{"id": "b%d" % i, "name": "bus %d" % i} for i in range(MAX_BUSES + 8)]
        state = self.load(project(buses=buses))
        self.assertEqual([b["id"] for b in state["buses"]], [b["id"] for b in buses[:MAX_BUSES]])
        refused = self.e.error("session.addBus", {})
        self.assertEqual(refused["message"], "Bus limit reached (%d buses)." % MAX_BUSES)

    def test_inserts_beyond_the_session_limit_are_dropped_in_reading_order(self):
        chain = lambda owner: [{"id": "%s-i%d" % (owner, k), "type": "gain"}  # noqa: E731
                               for k in range(INSERTS_PER_CHAIN)]
        tracks = [{"id": "t%d" % n, "inserts": chain("t%d" % n)}
                  for n in range(MAX_INSERTS_PER_SESSION // INSERTS_PER_CHAIN + 3)]
        doc = project(masterInserts=chain("m"), buses=[{"id": "b0", "inserts": chain("b0")}], tracks=tracks)
        state = self.load(doc)
        wanted = [i["id"] for i in doc["masterInserts"] + doc["buses"][0]["inserts"]]
        wanted += [i["id"] for t in tracks for i in t["inserts"]]
        got = [i["id"] for i in state["masterInserts"]] + [i["id"] for b in state["buses"] for i in b["inserts"]]
        got += [i["id"] for t in state["tracks"] for i in t["inserts"]]
        self.assertEqual(got, wanted[:MAX_INSERTS_PER_SESSION])
        # the commands hold the same total: a track with room in its chain is refused
        last = state["tracks"][-1]["id"]
        self.assertEqual(state["tracks"][-1]["inserts"], [])
        refused = self.e.error("session.addInsert", {"ownerId": last, "type": "gain"})
        self.assertEqual(refused["message"], "Insert limit reached (%d per session)." % MAX_INSERTS_PER_SESSION)
        refused = self.e.error("session.addBus", {"inserts": [{"type": "gain"}]})
        self.assertEqual(refused["message"], "Insert limit reached (%d per session)." % MAX_INSERTS_PER_SESSION)

    def test_a_load_with_a_missing_plugin_is_clean(self):
        missing = "plugin:VST3-NoSuchPlugin-0000"
        loaded = self.load(project(tracks=[{"id": "t1", "inserts": [{"id": "i1", "type": missing}]}]))
        self.assertFalse(loaded["metadata"]["dirty"])
        deadline = time.monotonic() + 30
        state = self.e.result("session.getState")
        while state["tracks"][0]["inserts"][0]["loading"]:
            self.assertLess(time.monotonic(), deadline, state["tracks"][0]["inserts"])
            time.sleep(0.02)
            state = self.e.result("session.getState")
        self.assertTrue(state["tracks"][0]["inserts"][0]["missing"])
        # the missing mark shows in a newer revision, but the project holds nothing unsaved
        self.assertGreater(state["revision"], loaded["revision"])
        self.assertFalse(state["metadata"]["dirty"])
        self.assertEqual(self.e.result("edit.getHistory")["undo"], [])


if __name__ == "__main__":
    unittest.main()
