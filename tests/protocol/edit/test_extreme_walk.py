"""A seeded random walk of track, clip, MIDI and automation edits whose
positions and lengths are drawn mostly from the edges of the integer range (and
track gains from beyond the fader's). Every position a
command stores is held to the same range as the project reader's, so every
undo and redo (which read the session back from a document) gives back the
session state recorded before and after the edit byte for byte, and so does a
save and load of the final session."""

import json
import os
import random
import unittest

from edit_session import EditSessionTest, stable

STEPS = 240
MAX_POSITION = 2 ** 61  # the position range every stored sample position is held to
INT64_MAX = 2 ** 63 - 1

# Values at and beyond the edges of the position range, of int64 and of uint64.
EDGES = [INT64_MAX, -(2 ** 63), 2 ** 64 - 1, 2 ** 62, MAX_POSITION + 1, MAX_POSITION, MAX_POSITION - 1,
         -MAX_POSITION - 1, -MAX_POSITION, 0, 1, -1]


def text(state):
    return json.dumps(stable(state), sort_keys=True)


def positions_in(state):
    """Every stored position, length, offset and time of the state."""
    out = []
    for track in state["tracks"]:
        for clip in track["clips"]:
            out += [clip[k] for k in ("timelineStartSample", "lengthSamples", "sourceOffsetSamples",
                                      "fadeInSamples", "fadeOutSamples")]
            out += [n[k] for n in clip["notes"] for k in ("start", "length")]
            out += [c["time"] for c in clip["ccs"]]
    for lane in state["automationLanes"]:
        out += [p["time"] for p in lane["points"]]
    out += [m["positionSamples"] for m in state["markers"]]
    return out


class ExtremeWalkTest(EditSessionTest):
    def value(self, rng):
        return rng.choice(EDGES) if rng.random() < 0.7 else rng.randrange(-5000, 50000)

    def random_edit(self, rng, state):
        v = lambda: self.value(rng)  # noqa: E731
        tracks = [t["id"] for t in state["tracks"]]
        clips = [c for t in state["tracks"] for c in t["clips"]]
        midi = [c for c in clips if c["kind"] == "midi"]
        note = lambda: {"startSample": v(), "lengthSamples": v(), "pitch": rng.randrange(0, 128)}  # noqa: E731
        choices = [
            ("session.addMidiClip", {"trackId": rng.choice(tracks), "timelineStartSample": v(),
                                     "lengthSamples": v(), "notes": [note() for _ in range(rng.randrange(1, 3))]}),
            ("session.setAutomationPoint", {"laneId": self.lane, "timeSample": v(), "value": rng.uniform(0, 2)}),
            ("session.setAutomationPoints", {"laneId": self.lane,
                                             "points": [{"timeSample": v(), "value": rng.uniform(0, 2)}
                                                        for _ in range(rng.randrange(1, 4))],
                                             **({"replaceFromSample": v(), "replaceToSample": v()}
                                                if rng.random() < 0.5 else {})}),
            ("session.removeAutomationPoint", {"laneId": self.lane, "timeSample": v()}),
            ("session.addMarker", {"positionSamples": v()}),
        ]
        if len(tracks) < 6:
            choices.append(("session.addTrack", {"gain": rng.choice([-5, 0.5, 4, 100, 1e30]),
                                                 "midiClip": {"timelineStartSample": v(), "lengthSamples": v(),
                                                              "notes": [note()]}}))
        if clips:
            clip = rng.choice(clips)
            cid = clip["id"]
            choices += [
                ("session.trimClip", {"clipId": cid, "edge": rng.choice(["start", "end"]), "toSample": v()}),
                ("session.duplicateClip", {"clipId": cid, "count": rng.randrange(1, 3),
                                           **({"timelineStartSample": v()} if rng.random() < 0.5 else {})}),
                ("session.moveClip", {"clipId": cid, "timelineStartSample": v()}),
                ("session.splitClip", {"clipId": cid, "atSample": v()}),
                ("session.shiftClips", {"fromSample": v(), "deltaSamples": v()}),
                ("session.rangeDelete", {"startSample": v(), "endSample": v()}),
                ("session.setClipFades", {"clipId": cid, "fadeInSamples": v(), "fadeOutSamples": v()}),
            ]
        if midi:
            clip = rng.choice(midi)
            cid = clip["id"]
            choices += [
                ("session.addNote", {"clipId": cid, **note()}),
                ("session.addNotes", {"clipId": cid, "notes": [note() for _ in range(rng.randrange(1, 3))]}),
                ("session.addCc", {"clipId": cid, "timeSamples": v(), "controller": 1, "value": 64}),
            ]
            if clip["notes"]:
                nid = rng.choice(clip["notes"])["id"]
                fields = rng.sample(["startSample", "lengthSamples"], rng.randrange(1, 3))
                choices += [
                    ("session.updateNote", {"clipId": cid, "noteId": nid, **{k: v() for k in fields}}),
                    ("session.updateNotes", {"clipId": cid, "notes": [{"noteId": nid, **{k: v() for k in fields}}]}),
                ]
        if len(clips) > 30:
            choices = [c for c in choices if c[0] not in ("session.duplicateClip", "session.addMidiClip")]
        return rng.choice(choices)

    def test_extreme_edits_undo_redo_and_reload_exactly(self):
        self.lane = self.e.result("session.addAutomationLane", {"ownerId": self.trackA, "param": "gain"})["laneId"]
        rng = random.Random(44)
        applied = set()
        for step in range(STEPS):
            before = self.state()
            method, params = self.random_edit(rng, before)
            response = self.e.request(method, params)
            if not response["ok"]:
                self.assertEqual(text(self.state()), text(before), (step, method, params))
                continue
            applied.add(method)
            after = self.state()
            with self.subTest(step=step, method=method, params=params):
                for position in positions_in(after):
                    self.assertLessEqual(abs(position), MAX_POSITION)
                self.assertEqual(text(self.e.result("edit.undo")), text(before))
                self.assertEqual(text(self.e.result("edit.redo")), text(after))
        # the walk reached every command that stores positions; one that only met refusals proves nothing
        for method in ("session.addMidiClip", "session.addNote", "session.updateNote", "session.addNotes",
                       "session.setAutomationPoint", "session.setAutomationPoints", "session.trimClip",
                       "session.duplicateClip", "session.moveClip", "session.addCc", "session.addTrack"):
            self.assertIn(method, applied)

        final = self.state()
        path = os.path.join(self.dir, "walk.qnl")
        self.e.result("session.save", {"path": path})
        self.e.result("session.load", {"path": path})
        self.assertEqual(text(self.state()), text(final))


if __name__ == "__main__":
    unittest.main()
