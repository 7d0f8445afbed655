"""Project settings, the tempo map, markers and the track list through the
protocol: every refusal with its exact code and text, the values stored and
their undo, the 64-point tempo map and a project file's map repaired on load,
markers kept in order, and tracks removed and moved."""

import json
import os
import unittest

from edit_session import EditSessionTest, clips_of, stable

BRIDGE = "QNL-BRIDGE-0004"
UNKNOWN = "QNL-SESSION-0001"
FORBIDDEN = "QNL-SESSION-0006"

TEMPO_RANGE = "Tempo out of range (bpm 20-400, sig 1-32 over 1|2|4|8|16)."
FRAME_RATES = ["23.976", "24", "25", "29.97df", "29.97", "30", "59.94df", "60"]


def metadata(state):
    return state["metadata"]


def tempo_map(state):
    return [(p["sample"], p["bpm"]) for p in state["metadata"]["tempoMap"]]


def marker_list(state):
    return [(m["name"], m["positionSamples"]) for m in state["markers"]]


def track_ids(state):
    return [t["id"] for t in state["tracks"]]


class ProjectSettingsTest(EditSessionTest):
    def test_refusals(self):
        marker = self.e.result("session.addMarker", {"positionSamples": 10})["markerId"]
        A = self.trackA
        cases = [
            ("setSampleRate", {}, BRIDGE, "setSampleRate requires rate: number."),
            ("setSampleRate", {"rate": "48000"}, BRIDGE, "setSampleRate requires rate: number."),
            ("setSampleRate", {"rate": 44100.5}, FORBIDDEN, "rate must be 44100, 48000, 88200 or 96000."),
            ("setSampleRate", {"rate": 22050}, FORBIDDEN, "rate must be 44100, 48000, 88200 or 96000."),
            ("setTempo", {}, BRIDGE, "setTempo requires bpm and/or sigNumerator/sigDenominator."),
            ("setTempo", {"bpm": "120", "sigNumerator": 4.0}, BRIDGE,
             "setTempo requires bpm and/or sigNumerator/sigDenominator."),
            ("setTempo", {"sigDenominator": 3}, FORBIDDEN, TEMPO_RANGE),
            # A mistyped member is ignored once another one counts.
            ("setTempo", {"bpm": "fast", "sigDenominator": 32}, FORBIDDEN, TEMPO_RANGE),
            ("setTempo", {"bpm": 19.99}, FORBIDDEN, TEMPO_RANGE),
            ("setTempo", {"bpm": 400.01}, FORBIDDEN, TEMPO_RANGE),
            ("setTempo", {"sigNumerator": 0}, FORBIDDEN, TEMPO_RANGE),
            ("setTempo", {"sigNumerator": 33}, FORBIDDEN, TEMPO_RANGE),
            ("setTempo", {"sigNumerator": 2 ** 64 - 1}, FORBIDDEN, TEMPO_RANGE),
            ("setTempoPoint", {"bpm": 100}, BRIDGE, "setTempoPoint requires sample: int >= 0 and bpm."),
            ("setTempoPoint", {"sample": -1, "bpm": 100}, BRIDGE, "setTempoPoint requires sample: int >= 0 and bpm."),
            ("setTempoPoint", {"sample": 10.0, "bpm": 100}, BRIDGE,
             "setTempoPoint requires sample: int >= 0 and bpm."),
            ("setTempoPoint", {"sample": 10, "bpm": "100"}, BRIDGE, "setTempoPoint requires sample: int >= 0 and bpm."),
            ("setTempoPoint", {"sample": 10, "bpm": 19}, FORBIDDEN, "Tempo out of range (20-400)."),
            ("setTempoPoint", {"sample": 0, "bpm": 401}, FORBIDDEN, "Tempo out of range (20-400)."),
            ("removeTempoPoint", {}, BRIDGE, "removeTempoPoint requires sample: int."),
            ("removeTempoPoint", {"sample": 1.5}, BRIDGE, "removeTempoPoint requires sample: int."),
            ("removeTempoPoint", {"sample": 0}, FORBIDDEN, "The base tempo (sample 0) cannot be removed."),
            ("removeTempoPoint", {"sample": -5}, UNKNOWN, "No tempo point at sample -5."),
            ("removeTempoPoint", {"sample": 2 ** 64 - 1}, UNKNOWN, "No tempo point at sample 18446744073709551615."),
            ("setFrameRate", {}, BRIDGE, "setFrameRate requires frameRate: string."),
            ("setFrameRate", {"frameRate": 30}, BRIDGE, "setFrameRate requires frameRate: string."),
            ("setFrameRate", {"frameRate": "29.97DF"}, FORBIDDEN, "Unknown timecode rate: 29.97DF"),
            ("setFrameRate", {"frameRate": " 30"}, FORBIDDEN, "Unknown timecode rate:  30"),
            ("setStartTimecode", {}, BRIDGE, "setStartTimecode requires frame: non-negative integer."),
            ("setStartTimecode", {"frame": -1}, BRIDGE, "setStartTimecode requires frame: non-negative integer."),
            ("setStartTimecode", {"frame": 3.0}, BRIDGE, "setStartTimecode requires frame: non-negative integer."),
            ("setMetadata", {}, BRIDGE,
             "setMetadata requires at least one of genre: string, mood: string, tags: string[], notes: string."),
            ("setMetadata", {"genre": 1, "tags": "rock"}, BRIDGE,
             "setMetadata requires at least one of genre: string, mood: string, tags: string[], notes: string."),
            ("setMetadata", {"genre": " " + "g" * 121 + " "}, FORBIDDEN, "genre and mood are limited to 120 characters."),
            # Lengths are counted in bytes: 61 two-byte letters are 122.
            ("setMetadata", {"mood": "\u00e9" * 61}, FORBIDDEN, "genre and mood are limited to 120 characters."),
            ("setMetadata", {"notes": "n" * 2001}, FORBIDDEN, "notes are limited to 2000 characters."),
            ("setMetadata", {"tags": ["a", 3]}, FORBIDDEN, "tags must be an array of strings."),
            ("setMetadata", {"tags": ["t" * 41]}, FORBIDDEN, "each tag is limited to 40 characters."),
            ("setMetadata", {"tags": [str(n) for n in range(17)]}, FORBIDDEN, "at most 16 tags."),
            ("setVideo", {}, BRIDGE, "setVideo requires path: string."),
            ("setVideo", {"path": 1}, BRIDGE, "setVideo requires path: string."),
            ("setVideo", {"path": "/v.mp4", "startSample": -1}, FORBIDDEN,
             "setVideo startSample must be a non-negative integer."),
            ("setVideo", {"path": "/v.mp4", "startSample": 1.0}, FORBIDDEN,
             "setVideo startSample must be a non-negative integer."),
            ("addMarker", {}, BRIDGE, "addMarker requires positionSamples: integer."),
            ("addMarker", {"positionSamples": 5.0}, BRIDGE, "addMarker requires positionSamples: integer."),
            ("addMarker", {"positionSamples": 5, "name": 1}, BRIDGE, "addMarker name must be a string."),
            ("addMarker", {"positionSamples": 5, "color": None}, BRIDGE, "addMarker color must be a string."),
            ("addMarker", {"positionSamples": 5, "viewZoom": "2"}, BRIDGE, "addMarker viewZoom must be a number."),
            ("updateMarker", {"name": "x"}, BRIDGE, "updateMarker requires markerId: string."),
            ("updateMarker", {"markerId": marker + "x"}, UNKNOWN, "Unknown marker: " + marker + "x"),
            ("removeMarker", {"markerId": 3}, BRIDGE, "removeMarker requires markerId: string."),
            ("removeMarker", {"markerId": marker.upper()}, UNKNOWN, "Unknown marker: " + marker.upper()),
            ("removeTrack", {}, BRIDGE, "removeTrack requires trackId: string."),
            ("removeTrack", {"trackId": "x"}, UNKNOWN, "Unknown track: x"),
            ("moveTrack", {"trackId": A}, BRIDGE, "moveTrack requires trackId: string, toIndex: integer."),
            ("moveTrack", {"trackId": A, "toIndex": 1.0}, BRIDGE, "moveTrack requires trackId: string, toIndex: integer."),
            ("moveTrack", {"toIndex": 0}, BRIDGE, "moveTrack requires trackId: string, toIndex: integer."),
            ("moveTrack", {"trackId": "x", "toIndex": 0}, UNKNOWN, "Unknown track: x"),
        ]
        for method, params, code, message in cases:
            with self.subTest(method=method, params=params):
                self.refused("session." + method, params, code, message)

    def test_tempo_and_signature(self):
        m = metadata(self.undoable("session.setTempo", {"bpm": 400, "sigNumerator": 32}, "Set tempo"))
        self.assertEqual((m["bpm"], m["sigNumerator"], m["sigDenominator"], tempo_map({"metadata": m})),
                         (400.0, 32, 4, [(0, 400.0)]))
        # The others keep their values; other tempo points keep their tempos.
        self.e.result("session.setTempoPoint", {"sample": 1000, "bpm": 90})
        m = metadata(self.applied("session.setTempo", {"sigDenominator": 16}, "Set tempo"))
        self.assertEqual((m["bpm"], m["sigNumerator"], m["sigDenominator"]), (400.0, 32, 16))
        self.assertEqual(tempo_map({"metadata": m}), [(0, 400.0), (1000, 90.0)])
        # Nothing differs, yet the edit is recorded.
        self.applied("session.setTempo", {"bpm": 400}, "Set tempo")

    def test_tempo_points(self):
        r = self.undoable("session.setTempoPoint", {"sample": 5000, "bpm": 100}, "Set tempo point")
        self.assertEqual(tempo_map(r), [(0, 120.0), (5000, 100.0)])
        r = self.applied("session.setTempoPoint", {"sample": 2000, "bpm": 80.5}, "Set tempo point")
        self.assertEqual(tempo_map(r), [(0, 120.0), (2000, 80.5), (5000, 100.0)])
        r = self.applied("session.setTempoPoint", {"sample": 5000, "bpm": 60}, "Set tempo point")
        self.assertEqual(tempo_map(r), [(0, 120.0), (2000, 80.5), (5000, 60.0)])
        # The base point carries the project tempo.
        r = self.applied("session.setTempoPoint", {"sample": 0, "bpm": 150}, "Set tempo point")
        self.assertEqual((tempo_map(r)[0], metadata(r)["bpm"]), ((0, 150.0), 150.0))
        r = self.undoable("session.removeTempoPoint", {"sample": 2000}, "Remove tempo point")
        self.assertEqual(tempo_map(r), [(0, 150.0), (5000, 60.0)])

    def test_tempo_map_holds_64_points(self):
        for n in range(1, 64):
            self.e.result("session.setTempoPoint", {"sample": 1000 * n, "bpm": 100})
        self.assertEqual(len(tempo_map(self.state())), 64)
        full = "Tempo map is full (max 64 points)."
        self.refused("session.setTempoPoint", {"sample": 500, "bpm": 100}, FORBIDDEN, full)
        # Full means full, also for a point that would only change its tempo.
        self.refused("session.setTempoPoint", {"sample": 1000, "bpm": 90}, FORBIDDEN, full)
        self.refused("session.setTempoPoint", {"sample": 0, "bpm": 90}, FORBIDDEN, full)
        self.applied("session.removeTempoPoint", {"sample": 63000}, "Remove tempo point")
        r = self.applied("session.setTempoPoint", {"sample": 500, "bpm": 70}, "Set tempo point")
        self.assertEqual(tempo_map(r)[:3], [(0, 120.0), (500, 70.0), (1000, 100.0)])

    def test_project_file_tempo_map_is_repaired_on_load(self):
        path = os.path.join(self.dir, "tempo.json")

        def load(doc):
            with open(path, "w") as f:
                json.dump(dict({"schemaVersion": 24, "sampleRate": 44100, "tracks": []}, **doc), f)
            return self.e.result("session.load", {"path": path})

        # Points out of order, one before the timeline, one out of range, none at 0: sorted,
        # the one before the timeline dropped, the tempo held to 20..400, a base point at the
        # project tempo put in front.
        r = load({"bpm": 100, "tempoMap": [{"sample": 500, "bpm": 90}, {"sample": 100, "bpm": 10},
                                           {"sample": -1, "bpm": 100}, {"sample": 200, "bpm": 140},
                                           {"sample": 300}]})
        self.assertEqual(tempo_map(r), [(0, 100.0), (100, 20.0), (200, 140.0), (300, 100.0), (500, 90.0)])
        self.assertEqual(metadata(r)["bpm"], 100.0)
        # The base point's tempo is the project tempo.
        r = load({"bpm": 100, "tempoMap": [{"sample": 0, "bpm": 70}]})
        self.assertEqual((tempo_map(r), metadata(r)["bpm"]), ([(0, 70.0)], 70.0))
        # A file holding more than 64 points is read whole; the map takes no new point
        # until points are removed below the limit.
        r = load({"tempoMap": [{"sample": 100 * n, "bpm": 100} for n in range(70)]})
        self.assertEqual(len(tempo_map(r)), 70)
        self.refused("session.setTempoPoint", {"sample": 50, "bpm": 100}, FORBIDDEN,
                     "Tempo map is full (max 64 points).")
        for n in range(63, 70):
            self.e.result("session.removeTempoPoint", {"sample": 100 * n})
        r = self.applied("session.setTempoPoint", {"sample": 6350, "bpm": 99}, "Set tempo point")
        self.assertEqual((len(tempo_map(r)), tempo_map(r)[-1]), (64, (6350, 99.0)))

    def test_frame_rate_and_start_timecode(self):
        for rate in FRAME_RATES:
            with self.subTest(rate=rate):
                r = self.applied("session.setFrameRate", {"frameRate": rate}, "Set frame rate")
                self.assertEqual(metadata(r)["frameRate"], rate)
        r = self.undoable("session.setStartTimecode", {"frame": 86400}, "Set start timecode")
        self.assertEqual(metadata(r)["startTimecodeFrame"], 86400)

    def test_metadata(self):
        r = self.undoable("session.setMetadata", {"genre": " \tJazz \r\n", "mood": "\n", "notes": "  as is\n",
                                                  "tags": [" ", "word ", "word", "\t"]}, "Set song metadata")
        m = metadata(r)
        self.assertEqual((m["genre"], m["mood"], m["notes"], m["tags"]), ("Jazz", "", "  as is\n", ["word", "word"]))
        # What the request leaves out stays; 120 letters with blanks around fit.
        r = self.applied("session.setMetadata", {"genre": "  " + "g" * 120 + "  "}, "Set song metadata")
        m = metadata(r)
        self.assertEqual((m["genre"], m["notes"], m["tags"]), ("g" * 120, "  as is\n", ["word", "word"]))
        r = self.applied("session.setMetadata", {"tags": [], "notes": "n" * 2000}, "Set song metadata")
        self.assertEqual((metadata(r)["tags"], len(metadata(r)["notes"])), ([], 2000))
        tags = ["t" * 40] * 16
        self.assertEqual(metadata(self.applied("session.setMetadata", {"tags": tags}, "Set song metadata"))["tags"],
                         tags)

    def test_video(self):
        r = self.undoable("session.setVideo", {"path": "/films/cut.mp4", "startSample": 4410}, "Attach video")
        self.assertEqual((metadata(r)["videoPath"], metadata(r)["videoStartSample"]), ("/films/cut.mp4", 4410))
        # Without startSample the present start stays.
        r = self.applied("session.setVideo", {"path": "/films/cut2.mp4"}, "Attach video")
        self.assertEqual((metadata(r)["videoPath"], metadata(r)["videoStartSample"]), ("/films/cut2.mp4", 4410))
        r = self.undoable("session.setVideo", {"path": "", "startSample": 100}, "Detach video")
        self.assertEqual((metadata(r)["videoPath"], metadata(r)["videoStartSample"]), ("", 0))

    def test_markers_stay_in_order(self):
        r = self.undoable("session.addMarker", {"positionSamples": 300, "name": "C", "color": "#ff0000",
                                                "viewZoom": 2.5}, "Add marker")
        c = r["markerId"]
        self.assertEqual(r["markers"], [{"id": c, "name": "C", "positionSamples": 300, "color": "#ff0000",
                                         "viewZoom": 2.5}])
        a = self.e.result("session.addMarker", {"positionSamples": 100, "name": "A"})["markerId"]
        r = self.e.result("session.addMarker", {"positionSamples": -20})
        start = r["markerId"]
        self.assertEqual(marker_list(r), [("Marker", 0), ("A", 100), ("C", 300)])
        self.assertEqual(r["markers"][0], {"id": start, "name": "Marker", "positionSamples": 0, "color": "",
                                           "viewZoom": 0.0})

        r = self.undoable("session.updateMarker", {"markerId": a, "positionSamples": 400, "name": "A2",
                                                   "viewZoom": 1}, "Update marker")
        self.assertEqual(marker_list(r), [("Marker", 0), ("C", 300), ("A2", 400)])
        # Members of other types are ignored, the colour is never changed here, a
        # negative position is taken as 0: an update that changes nothing is still one.
        before = self.state()["markers"]
        r = self.applied("session.updateMarker", {"markerId": c, "color": "#00ff00", "name": 7,
                                                  "positionSamples": "9", "viewZoom": None}, "Update marker")
        self.assertEqual(r["markers"], before)
        r = self.applied("session.updateMarker", {"markerId": c, "positionSamples": -1}, "Update marker")
        self.assertEqual([m["id"] for m in r["markers"]][2], a)
        self.assertEqual(sorted(m["positionSamples"] for m in r["markers"]), [0, 0, 400])

        r = self.undoable("session.removeMarker", {"markerId": start}, "Remove marker")
        self.assertNotIn(start, [m["id"] for m in r["markers"]])
        self.assertEqual(len(r["markers"]), 2)

    def test_move_track(self):
        C = self.e.result("session.addTrack", {"name": "C"})["trackId"]
        A, B = self.trackA, self.trackB
        r = self.undoable("session.moveTrack", {"trackId": C, "toIndex": 0}, "Move track")
        self.assertEqual(track_ids(r), [C, A, B])
        cases = [
            (A, -3, [A, C, B]),            # before the first: to the front
            (A, 2 ** 64 - 1, [C, B, A]),    # past the last: to the end
            (B, 0, [B, C, A]),
            (B, 2, [C, A, B]),
            (A, 0, [A, C, B]),
        ]
        for track, index, order in cases:
            with self.subTest(track=track, index=index):
                self.assertEqual(track_ids(self.applied("session.moveTrack", {"trackId": track, "toIndex": index},
                                                        "Move track")), order)
        # Already there: a successful edit, with no undo entry.
        before = self.state()
        history = self.e.result("edit.getHistory")
        r = self.e.result("session.moveTrack", {"trackId": C, "toIndex": 1})
        self.assertEqual((track_ids(r), r["revision"]), ([A, C, B], before["revision"] + 1))
        self.assertEqual(self.e.result("edit.getHistory"), history)

    def test_remove_track_and_undo(self):
        A, B = self.trackA, self.trackB
        bus = self.e.result("session.addBus", {"name": "FX"})["busId"]
        self.e.result("session.setSend", {"trackId": A, "busId": bus, "gain": 0.5})
        lane = self.e.result("session.addAutomationLane", {"ownerId": A, "param": "gain"})["laneId"]
        self.e.result("session.addTakeLane", {"trackId": A, "duplicate": True, "activate": False})
        before = stable(self.state())
        r = self.undoable("session.removeTrack", {"trackId": A}, "Delete track")
        self.assertEqual(track_ids(r), [B])
        # The lane the track owned stays, as a removed bus leaves its lanes.
        self.assertEqual([l["id"] for l in r["automationLanes"]], [lane])
        self.e.result("edit.undo")
        self.assertEqual(stable(self.state()), before)
        self.assertEqual([c["id"] for c in clips_of(self.state(), A)], [self.clip])
        # The track plays its clip again: read back through a consolidation.
        left = self.read_back(A, 100, 110)[0]
        self.assertTrue(all(v != 0.0 for v in left))


if __name__ == "__main__":
    unittest.main()
