"""Take lanes through the protocol: adding, switching, renaming and removing
lanes, promoting a region of a parked lane and comping from several, each
checked against its limits and undone and redone."""

import os
import unittest

from audio_fixtures import audio_clip, write_project
from edit_session import FRAMES, EditSessionTest, clips_of


def lanes_of(state, track_id):
    track = next(t for t in state["tracks"] if t["id"] == track_id)
    return [(lane["id"], lane["name"], lane["active"], [c["id"] for c in lane["clips"]])
            for lane in track["takeLanes"]]


def active_lane(state, track_id):
    return next(t for t in state["tracks"] if t["id"] == track_id)["activeTakeLaneId"]


def spans(clips):
    return [(c["timelineStartSample"], c["sourceOffsetSamples"], c["lengthSamples"], c["fadeInSamples"],
             c["fadeOutSamples"]) for c in clips]


class TakeLanesTest(EditSessionTest):
    def load_lanes(self, lanes, active_clips=()):
        """A fresh session of one track "t" whose parked lanes t:lane:2.. hold
        the given clips (lists of project-file clips); t:lane:1 is active."""
        doc_lanes = [{"id": "t:lane:1", "name": "Take 1", "clips": []}]
        for n, clips in enumerate(lanes, start=2):
            doc_lanes.append({"id": "t:lane:%d" % n, "name": "Take %d" % n, "clips": clips})
        path = os.path.join(self.dir, "lanes.json")
        write_project(path, [{"id": "t", "name": "t", "clips": list(active_clips), "takeLanes": doc_lanes,
                              "activeTakeLaneId": "t:lane:1"}])
        self.e.result("session.load", {"path": path})

    def lane_clip(self, cid, start, length, offset=0):
        return audio_clip(cid, self.wav, start, length, offset)

    def test_refusals(self):
        A = self.trackA
        self.e.result("session.addTakeLane", {"trackId": A, "duplicate": True, "activate": False})
        parked = lanes_of(self.state(), A)[1][0]
        cases = [
            ("addTakeLane", {}, "QNL-BRIDGE-0004", "addTakeLane requires trackId: string."),
            ("compTakes", {"trackId": 1}, "QNL-BRIDGE-0004", "compTakes requires trackId: string."),
            ("setActiveTakeLane", {"trackId": "x"}, "QNL-SESSION-0001", "Unknown track: x"),
            ("setActiveTakeLane", {"trackId": A, "laneId": 2}, "QNL-BRIDGE-0004",
             "setActiveTakeLane requires laneId: string."),
            ("setActiveTakeLane", {"trackId": A, "laneId": A + ":lane:9"}, "QNL-SESSION-0001",
             "Unknown take lane: " + A + ":lane:9"),
            ("addTakeLane", {"trackId": A, "name": 5}, "QNL-BRIDGE-0004", "addTakeLane requires name: string."),
            ("addTakeLane", {"trackId": A, "duplicate": 1}, "QNL-BRIDGE-0004",
             "addTakeLane requires duplicate: boolean."),
            ("addTakeLane", {"trackId": A, "activate": "no"}, "QNL-BRIDGE-0004",
             "addTakeLane requires activate: boolean."),
            ("renameTakeLane", {"trackId": A, "laneId": parked, "name": ""}, "QNL-BRIDGE-0004",
             "renameTakeLane requires name: non-empty string."),
            ("renameTakeLane", {"trackId": A, "laneId": "nope", "name": "n"}, "QNL-SESSION-0001",
             "Unknown take lane: nope"),
            ("removeTakeLane", {"trackId": A}, "QNL-SESSION-0001", "Unknown take lane: "),
            ("removeTakeLane", {"trackId": self.trackB, "laneId": self.trackB + ":lane:1"}, "QNL-SESSION-0006",
             "A track keeps at least one take lane."),
            ("promoteTake", {"trackId": A, "laneId": A + ":lane:1", "startSample": 0, "endSample": 10},
             "QNL-SESSION-0006", "promoteTake copies from a parked lane, not the active one."),
            ("promoteTake", {"trackId": A, "laneId": parked, "clipId": 3}, "QNL-BRIDGE-0004",
             "promoteTake requires clipId: string."),
            ("promoteTake", {"trackId": A, "laneId": parked, "clipId": self.clip}, "QNL-SESSION-0001",
             "Unknown clip on lane: " + self.clip),
            ("promoteTake", {"trackId": A, "laneId": parked, "startSample": 0}, "QNL-BRIDGE-0004",
             "promoteTake requires clipId and/or startSample + endSample."),
            ("promoteTake", {"trackId": A, "laneId": parked, "clipId": "", "startSample": 0, "endSample": 1.5},
             "QNL-BRIDGE-0004", "promoteTake requires clipId and/or startSample + endSample."),
            ("promoteTake", {"trackId": A, "laneId": parked, "startSample": 10, "endSample": 10},
             "QNL-SESSION-0006", "promoteTake region is empty."),
            ("promoteTake", {"trackId": A, "laneId": parked, "startSample": 0, "endSample": 100},
             "QNL-SESSION-0006", "Nothing on that lane inside the region."),
        ]
        segment = {"laneId": parked, "startSample": 200, "endSample": 300}
        comp = "compTakes requires segments: [{laneId, startSample, endSample}, ...]."
        counts = "crossfadeSamples, fadeInSamples and fadeOutSamples must be non-negative integers."
        cases += [
            ("compTakes", {"trackId": A}, "QNL-BRIDGE-0004", comp),
            ("compTakes", {"trackId": A, "segments": []}, "QNL-BRIDGE-0004", comp),
            ("compTakes", {"trackId": A, "segments": segment}, "QNL-BRIDGE-0004", comp),
            ("compTakes", {"trackId": A, "segments": [segment] * 65}, "QNL-SESSION-0006",
             "compTakes takes at most 64 segments per call."),
            ("compTakes", {"trackId": A, "segments": [segment], "crossfadeSamples": -1}, "QNL-BRIDGE-0004", counts),
            ("compTakes", {"trackId": A, "segments": [segment], "fadeOutSamples": 2.0}, "QNL-BRIDGE-0004", counts),
            ("compTakes", {"trackId": A, "segments": [segment], "shape": 0}, "QNL-BRIDGE-0004",
             "shape must be a string."),
            ("compTakes", {"trackId": A, "segments": [segment], "shape": "hard"}, "QNL-SESSION-0006",
             "Unknown crossfade shape."),
            ("compTakes", {"trackId": A, "segments": [segment, {"laneId": parked, "startSample": 1}]},
             "QNL-BRIDGE-0004", "compTakes segment 2 needs {laneId: string, startSample: int, endSample: int}."),
            ("compTakes", {"trackId": A, "segments": [segment, 7]},
             "QNL-BRIDGE-0004", "compTakes segment 2 needs {laneId: string, startSample: int, endSample: int}."),
            ("compTakes", {"trackId": A, "segments": [dict(segment, laneId="z")]}, "QNL-SESSION-0001",
             "Unknown take lane: z"),
            ("compTakes", {"trackId": A, "segments": [segment, dict(segment, laneId=A + ":lane:1")]},
             "QNL-SESSION-0006", "compTakes copies from parked lanes; %s:lane:1 is the active lane (segment 2)." % A),
            ("compTakes", {"trackId": A, "segments": [segment, dict(segment, startSample=300)]},
             "QNL-SESSION-0006", "compTakes segment 2 is empty."),
            ("compTakes", {"trackId": A, "segments": [dict(segment, startSample=250, endSample=400), segment]},
             "QNL-SESSION-0006", "compTakes segments overlap; each stretch of the timeline comes from one take."),
            # Numbered in sorted order: the segment given second comes first.
            ("compTakes", {"trackId": A, "segments": [segment, dict(segment, startSample=0, endSample=50)]},
             "QNL-SESSION-0006", "Nothing on lane Take 2 (%s) inside segment 1 (0..50)." % parked),
        ]
        for method, params, code, message in cases:
            with self.subTest(method=method, params=params):
                self.refused("session." + method, params, code, message)

    def test_adding_lanes(self):
        A, c = self.trackA, self.clip
        r = self.undoable("session.addTakeLane", {"trackId": A}, "New take lane")
        # The implied lane became real and keeps the clip; the new lane plays (nothing).
        self.assertEqual(r["laneId"], A + ":lane:2")
        self.assertEqual(lanes_of(r, A), [(A + ":lane:1", "Take 1", False, [c]), (A + ":lane:2", "Take 2", True, [])])
        self.assertEqual((active_lane(r, A), clips_of(r, A)), (A + ":lane:2", []))
        r = self.undoable("session.addTakeLane", {"trackId": A, "name": "Vox", "activate": False}, "New take lane")
        self.assertEqual(lanes_of(r, A)[2], (A + ":lane:3", "Vox", False, []))
        self.assertEqual(active_lane(r, A), A + ":lane:2")
        # Duplicating copies the playing clips under new ids.
        self.e.result("session.setActiveTakeLane", {"trackId": A, "laneId": A + ":lane:1"})
        r = self.undoable("session.addTakeLane", {"trackId": A, "duplicate": True}, "New take lane")
        copy = clips_of(r, A)
        self.assertEqual(len(copy), 1)
        self.assertNotEqual(copy[0]["id"], c)
        self.assertEqual(lanes_of(r, A)[0][3], [c])
        self.assertEqual(spans(copy), [(100, 0, FRAMES, 0, 0)])
        # Numbers skip those in use: with lanes 1, 3 and 4 left, the next is 5 (4 is taken).
        self.e.result("session.removeTakeLane", {"trackId": A, "laneId": A + ":lane:2"})
        self.assertEqual(self.e.result("session.addTakeLane", {"trackId": A})["laneId"], A + ":lane:5")
        # 64 lanes at most.
        for _ in range(64 - 4):
            self.e.result("session.addTakeLane", {"trackId": A, "activate": False})
        self.refused("session.addTakeLane", {"trackId": A}, "QNL-SESSION-0006",
                     "A track holds at most 64 take lanes.")

    def test_switching_renaming_and_removing(self):
        A, c = self.trackA, self.clip
        second = self.e.result("session.addTakeLane", {"trackId": A})["laneId"]
        third = self.e.result("session.addTakeLane", {"trackId": A, "duplicate": False})["laneId"]
        first = A + ":lane:1"
        r = self.undoable("session.setActiveTakeLane", {"trackId": A, "laneId": first}, "Switch take lane")
        self.assertEqual([c["id"] for c in clips_of(r, A)], [self.clip])
        # The active lane again: applies without an undo entry.
        history = self.e.result("edit.getHistory")["undo"]
        self.e.result("session.setActiveTakeLane", {"trackId": A, "laneId": first})
        self.assertEqual(self.e.result("edit.getHistory")["undo"], history)
        r = self.undoable("session.renameTakeLane", {"trackId": A, "laneId": third, "name": "Take 1"},
                          "Rename take lane")
        self.assertEqual([lane[1] for lane in lanes_of(r, A)], ["Take 1", "Take 2", "Take 1"])
        # Removing the active third lane plays the second; the first then the second.
        self.e.result("session.setActiveTakeLane", {"trackId": A, "laneId": third})
        r = self.undoable("session.removeTakeLane", {"trackId": A, "laneId": third}, "Delete take lane")
        self.assertEqual((active_lane(r, A), [lane[0] for lane in lanes_of(r, A)]), (second, [first, second]))
        self.e.result("session.setActiveTakeLane", {"trackId": A, "laneId": first})
        r = self.undoable("session.removeTakeLane", {"trackId": A, "laneId": first}, "Delete take lane")
        # The clip that was playing left with its lane.
        self.assertEqual((active_lane(r, A), lanes_of(r, A)), (second, [(second, "Take 2", True, [])]))
        self.assertNotIn(c, str(r["tracks"]))

    def test_promoting_a_region(self):
        self.load_lanes([[self.lane_clip("p", 100, 900, 50)]], active_clips=[self.lane_clip("a", 0, 1000)])
        lane = "t:lane:2"
        # A start before the clip's start is held to it.
        r = self.undoable("session.promoteTake", {"trackId": "t", "laneId": lane, "clipId": "p", "startSample": 0,
                                                  "endSample": 400}, "Promote take")
        (promoted,) = r["clipIds"]
        clips = clips_of(r, "t")
        self.assertEqual([c["id"] for c in clips][:2], ["a", promoted])
        self.assertEqual(spans(clips), [(0, 0, 100, 0, 0), (100, 50, 300, 0, 0), (400, 400, 600, 0, 0)])
        self.e.result("edit.undo")
        r = self.undoable("session.promoteTake", {"trackId": "t", "laneId": lane, "startSample": 500,
                                                  "endSample": 2000}, "Promote take")
        self.assertEqual(spans(clips_of(r, "t")), [(0, 0, 500, 0, 0), (500, 450, 500, 0, 0)])
        self.assertEqual(lanes_of(r, "t")[1][3], ["p"])  # the lane keeps its clip

    def test_comping(self):
        self.load_lanes([
            [self.lane_clip("two", 100, FRAMES)],                  # t:lane:2: the whole file
            [self.lane_clip("three", 100, FRAMES)],                # t:lane:3: the same
            [self.lane_clip("end", 100, 500, FRAMES - 500)],       # t:lane:4: ends at the file's end
            [self.lane_clip("begin", 600, 500)],                   # t:lane:5: starts at the file's start
            [self.lane_clip("late", 700, 400, 600)],               # t:lane:6: nothing before 700
        ], active_clips=[self.lane_clip("a", 0, FRAMES)])
        cases = [
            # Given out of order; audio beyond the seam on both sides: a full crossfade.
            ({"segments": [{"laneId": "t:lane:3", "startSample": 600, "endSample": 1100},
                           {"laneId": "t:lane:2", "startSample": 100, "endSample": 600}],
              "crossfadeSamples": 100, "shape": "linear"},
             [100, 0, False], [(0, 0, 100, 0, 0), (100, 0, 550, 0, 100), (550, 450, 550, 100, 0)]),
            # Nothing beyond the seam: butt fades of half the crossfade.
            ({"segments": [{"laneId": "t:lane:4", "startSample": 100, "endSample": 600},
                           {"laneId": "t:lane:5", "startSample": 600, "endSample": 1100}],
              "crossfadeSamples": 100},
             [0, 50, True], [(0, 0, 100, 0, 0), (100, 500, 500, 0, 50), (600, 0, 500, 50, 0)]),
            # The later segment's lane has a gap at its start: no seam there.
            ({"segments": [{"laneId": "t:lane:2", "startSample": 100, "endSample": 600},
                           {"laneId": "t:lane:6", "startSample": 600, "endSample": 1100}],
              "crossfadeSamples": 100, "fadeInSamples": 30, "fadeOutSamples": 4000},
             None, [(0, 0, 100, 0, 0), (100, 0, 500, 30, 0), (700, 600, 400, 0, 400)]),
        ]
        for params, seam, after in cases:
            with self.subTest(segments=params["segments"]):
                r = self.undoable("session.compTakes", dict(params, trackId="t"), "Comp takes")
                self.assertEqual(r["segments"], 2)
                clips = clips_of(r, "t")
                self.assertEqual(spans(clips), after)
                self.assertEqual(r["clipIds"], [c["id"] for c in clips[1:]])
                if seam is None:
                    self.assertEqual(r["seams"], [])
                else:
                    (got,) = r["seams"]
                    self.assertEqual(got, {"atSample": 600, "leftClipId": clips[1]["id"],
                                           "rightClipId": clips[2]["id"], "crossfadeSamples": seam[0],
                                           "fadePair": seam[2]})
                    self.assertEqual((clips[1]["fadeOutSamples"], clips[2]["fadeInSamples"]),
                                     (seam[0] or seam[1],) * 2)
                self.e.result("edit.undo")


if __name__ == "__main__":
    unittest.main()
