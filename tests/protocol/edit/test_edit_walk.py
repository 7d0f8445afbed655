"""A seeded random walk of clip and range edits: every edit that applies is
undone and redone, and the session state after each is compared byte for byte
with the one recorded before the edit and after it."""

import json
import random
import unittest

from edit_session import FRAMES, EditSessionTest, stable

STEPS = 300


def text(state):
    return json.dumps(stable(state), sort_keys=True)


class EditWalkTest(EditSessionTest):
    def random_edit(self, rng, state):
        clips = [(t["id"], c) for t in state["tracks"] for c in t["clips"]]
        tracks = [t["id"] for t in state["tracks"]]
        if not clips:
            return "session.addClip", {"trackId": rng.choice(tracks), "filePath": self.wav,
                                       "timelineStartSample": rng.randrange(0, 4000)}
        _, clip = rng.choice(clips)
        cid, start, length = clip["id"], clip["timelineStartSample"], clip["lengthSamples"]
        pos = rng.randrange(0, 6000)
        choices = [
            ("session.moveClip", {"clipId": cid, "timelineStartSample": pos,
                                  **({"toTrackId": rng.choice(tracks)} if rng.random() < 0.5 else {})}),
            ("session.splitClip", {"clipId": cid, "atSample": start + rng.randrange(-5, length + 5)}),
            ("session.trimClip", {"clipId": cid, "edge": rng.choice(["start", "end"]),
                                  "toSample": start + rng.randrange(-200, length + 200)}),
            ("session.duplicateClip", {"clipId": cid, "count": rng.randrange(1, 4)}),
            ("session.setClipGain", {"clipId": cid, "gain": rng.uniform(-1, 5)}),
            ("session.setClipMuted", {"clipId": cid, "muted": rng.random() < 0.5}),
            ("session.setClipFades", {"clipId": cid, "fadeInSamples": rng.randrange(0, FRAMES),
                                      "fadeOutShape": rng.choice(["linear", "sCurve", "equalPower"])}),
            ("session.removeClip", {"clipId": cid}),
            ("session.healClips", {"clipId": cid}),
            ("session.rangeDelete", {"startSample": pos, "endSample": pos + rng.randrange(1, 800)}),
            ("session.shiftClips", {"fromSample": pos, "deltaSamples": rng.randrange(-2000, 2000)}),
        ]
        if len(clips) > 40:
            choices = [c for c in choices if c[0] != "session.duplicateClip"]
        return rng.choice(choices)

    def test_random_edits_undo_and_redo_exactly(self):
        rng = random.Random(18)
        applied = 0
        for step in range(STEPS):
            before = self.state()
            method, params = self.random_edit(rng, before)
            response = self.e.request(method, params)
            if not response["ok"]:
                self.assertEqual(text(self.state()), text(before), (step, method, params))
                continue
            applied += 1
            after = self.state()
            with self.subTest(step=step, method=method, params=params):
                self.assertEqual(text(self.e.result("edit.undo")), text(before))
                self.assertEqual(text(self.e.result("edit.redo")), text(after))
        # most draws are valid edits; a walk that only met refusals would prove nothing
        self.assertGreater(applied, STEPS // 2)


if __name__ == "__main__":
    unittest.main()
