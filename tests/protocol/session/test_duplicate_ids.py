"""A project file that gives one id to two records of a kind: the first keeps
it, the later one gets a new id with a load warning, and edits by each id
reach their own record."""

import json
import os
import shutil
import tempfile
import unittest

from audio_fixtures import sine, write_wav
from quenlar_client import Engine

RATE = 48000


def track_named(state, name):
    return next(t for t in state["tracks"] if t["name"] == name)


class DuplicateIdTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-dup-ids-")
        self.e = Engine(env={"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")})
        self.wav = os.path.join(self.dir, "tone.wav")
        write_wav(self.wav, RATE, [sine(440, RATE, RATE // 10)], False)

    def tearDown(self):
        self.e.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def build(self):
        """Two of every kind of record, saved; returns the project document."""
        e = self.e
        e.result("session.setSampleRate", {"rate": RATE})
        for name in ("one", "two"):
            track = e.result("session.addTrack", {"name": name, "instrument": "synth"})["trackId"]
            e.result("session.addClip", {"trackId": track, "filePath": self.wav, "timelineStartSample": 0})
            e.result("session.addInsert", {"ownerId": track, "type": "gain"})
            e.result("session.addAutomationLane", {"ownerId": track, "param": "gain"})
            e.result("session.addBus", {"name": "bus-" + name})
            e.result("session.addMarker", {"positionSamples": 10, "name": "m-" + name})
        midi = e.result("session.addMidiClip", {"trackId": track, "timelineStartSample": RATE,
                                                "lengthSamples": RATE})["clipId"]
        e.result("session.addNotes", {"clipId": midi, "notes": [
            {"startSample": 0, "lengthSamples": 10, "pitch": 60, "velocity": 90},
            {"startSample": 100, "lengthSamples": 10, "pitch": 64, "velocity": 90}]})
        path = os.path.join(self.dir, "made.qnl")
        e.result("session.save", {"path": path})
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def test_later_records_of_a_taken_id_are_renamed_with_a_warning(self):
        doc = self.build()
        tracks = sorted(doc["tracks"], key=lambda t: t["name"])   # "one", "two"
        midi = next(c for c in tracks[1]["clips"] if c["kind"] == "midi")
        audio = [next(c for c in t["clips"] if c["kind"] == "audio") for t in tracks]
        # (kind as the warning names it, warning key, the first record, the later record given its id)
        cases = [
            ("Track", "trackId", tracks[0], tracks[1]),
            ("Bus", "busId", doc["buses"][0], doc["buses"][1]),
            ("Clip", "clipId", audio[0], audio[1]),
            ("Insert", "insertId", tracks[0]["inserts"][0], tracks[1]["inserts"][0]),
            ("Automation lane", "laneId", doc["automationLanes"][0], doc["automationLanes"][1]),
            ("Marker", "markerId", doc["markers"][0], doc["markers"][1]),
            ("Note", "noteId", midi["notes"][0], midi["notes"][1]),
        ]
        for _, _, first, later in cases:
            later["id"] = first["id"]
        path = os.path.join(self.dir, "twice.qnl")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f)

        loaded = self.e.result("session.load", {"path": path})
        warnings = loaded["warnings"]
        self.assertEqual(len(warnings), len(cases))
        state = self.e.result("session.getState")
        one, two = track_named(state, "one"), track_named(state, "two")
        found = {
            "Track": (one["id"], two["id"]),
            "Bus": tuple(b["id"] for b in sorted(state["buses"], key=lambda b: b["name"])),
            "Clip": tuple(next(c["id"] for c in t["clips"] if c["kind"] == "audio") for t in (one, two)),
            "Insert": (one["inserts"][0]["id"], two["inserts"][0]["id"]),
            "Automation lane": tuple(l["id"] for l in state["automationLanes"]),
            "Marker": tuple(m["id"] for m in sorted(state["markers"], key=lambda m: m["name"])),
            "Note": tuple(n["id"] for n in sorted(next(c for c in two["clips"] if c["kind"] == "midi")["notes"],
                                                  key=lambda n: n["pitch"])),
        }
        for kind, key, first, _ in cases:
            with self.subTest(kind=kind):
                kept, renamed = found[kind]
                self.assertEqual(kept, first["id"])
                self.assertNotEqual(renamed, first["id"])
                warning = [w for w in warnings if w.get(key) == renamed and w["message"].startswith(kind + " id ")]
                self.assertEqual(len(warning), 1, warnings)
                self.assertEqual(warning[0]["code"], "QNL-SESSION-0003")
                self.assertEqual(warning[0]["message"],
                                 "%s id %s appears more than once in the file; the later one is now %s."
                                 % (kind, first["id"], renamed))

        # Edits by each id reach their own record: the clip gains and the marker names.
        clip_first, clip_renamed = found["Clip"]
        self.e.result("session.setClipGain", {"clipId": clip_first, "gain": 0.25})
        state = self.e.result("session.setClipGain", {"clipId": clip_renamed, "gain": 0.5})
        gains = [next(c["gain"] for c in track_named(state, n)["clips"] if c["kind"] == "audio")
                 for n in ("one", "two")]
        self.assertEqual(gains, [0.25, 0.5])
        marker_first, marker_renamed = found["Marker"]
        self.e.result("session.updateMarker", {"markerId": marker_renamed, "name": "renamed"})
        names = {m["id"]: m["name"] for m in self.e.result("session.getState")["markers"]}
        self.assertEqual(names, {marker_first: "m-one", marker_renamed: "renamed"})

        # Saved again, the file holds the ids the session has and loads without a warning.
        again = os.path.join(self.dir, "again.qnl")
        self.e.result("session.save", {"path": again})
        self.assertEqual(self.e.result("session.load", {"path": again})["warnings"], [])

    def test_repeated_take_lane_ids_of_a_track_are_renamed(self):
        # Lanes of one track: (ids in the file, the active id) -> (ids after the load).
        # A repeated id becomes the next lane number no lane of the file has,
        # and the renamed lane keeps its own clips, even when it repeats the active lane's id.
        cases = [
            (["1", "2", "2"], "1", ["1", "2", "3"]),
            (["1", "1"], "1", ["1", "2"]),
            (["3", "1", "3", "3"], "1", ["3", "1", "4", "5"]),
        ]
        for given, active, renamed in cases:
            with self.subTest(given=given):
                lane = lambda n: "t:lane:" + n  # noqa: E731
                lanes = [{"id": lane(n), "name": "L%d" % i,
                          "clips": [{"id": "c%d" % i, "kind": "audio", "filePath": self.wav,
                                     "timelineStartSample": 100 * i, "lengthSamples": 100}]}
                         for i, n in enumerate(given)]
                doc = {"schemaVersion": 24, "sampleRate": RATE, "tracks": [
                    {"id": "t", "name": "T", "activeTakeLaneId": lane(active), "clips": [], "takeLanes": lanes}]}
                path = os.path.join(self.dir, "lanes.qnl")
                with open(path, "w", encoding="utf-8") as f:
                    json.dump(doc, f)
                loaded = self.e.result("session.load", {"path": path})
                track = loaded["tracks"][0]
                self.assertEqual([l["id"] for l in track["takeLanes"]], [lane(n) for n in renamed])
                self.assertEqual([l["name"] for l in track["takeLanes"]], ["L%d" % i for i in range(len(given))])
                expected = [{"code": "QNL-SESSION-0003", "laneId": lane(new), "trackId": "t",
                             "message": "Take lane id %s appears more than once in the file; the later one is now %s."
                                        % (lane(old), lane(new))}
                            for old, new in zip(given, renamed) if old != new]
                self.assertEqual(loaded["warnings"], expected)
                # Each parked lane holds its own clip: activated, it plays that clip.
                for i, n in enumerate(renamed):
                    if lane(n) == lane(active):
                        continue
                    state = self.e.result("session.setActiveTakeLane", {"trackId": "t", "laneId": lane(n)})
                    self.assertEqual([c["id"] for c in state["tracks"][0]["clips"]], ["c%d" % i])

    def test_a_file_without_repeated_ids_loads_without_warnings(self):
        doc = self.build()
        path = os.path.join(self.dir, "clean.qnl")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(doc, f)
        self.assertEqual(self.e.result("session.load", {"path": path})["warnings"], [])


if __name__ == "__main__":
    unittest.main()
