"""Edits whose answer would exceed the 64 MiB frame limit: the edit is refused
and the session, its history (the redo stack included) and its dirty flag are
as they were; the engine keeps serving."""

import unittest

from oversized_session import FRAME_LIMIT, NOTES_PER_CLIP, SLOW, TOO_LARGE, OversizedSessionTest


class OversizedEditTest(OversizedSessionTest):
    def test_an_edit_whose_answer_would_not_fit_changes_nothing(self):
        # Notes are held whole and answered in the state: a full clip, and a second
        # one undone, leave room for the second again, not for enough copies of the
        # clip that they alone take more than a frame holds.
        track = self.e.result("session.addTrack", {"name": "dense"})["trackId"]
        clip = self.e.result("session.addMidiClip", self.full_clip(track, 0), timeout=SLOW)["clipId"]
        one = self.state_bytes()
        self.e.result("session.addMidiClip", self.full_clip(track, NOTES_PER_CLIP), timeout=SLOW)
        per_clip = self.state_bytes() - one   # one clip's share of the state, as measured
        self.e.result("edit.undo", timeout=SLOW)  # leaves "Add MIDI clip" to redo
        before = self.seen()
        self.assertEqual(before[1]["redo"], ["Add MIDI clip"])
        wide = {"clipId": clip, "count": FRAME_LIMIT // per_clip + 1}
        cases = [
            ("session.duplicateClip", wide),
            ("session.applyBatch", {"ops": [{"method": "session.addTrack", "params": {"name": "d"}},
                                            {"method": "session.duplicateClip", "params": wide}]}),
        ]
        for method, params in cases:
            with self.subTest(method=method):
                self.assertEqual(self.e.error(method, params, timeout=SLOW), TOO_LARGE)
                self.assertEqual(self.seen(), before)
        # The history is whole: the step undone is still there to redo.
        state = self.e.result("edit.redo", timeout=SLOW)
        self.assertEqual([len(c["notes"]) for t in state["tracks"] for c in t["clips"]], [NOTES_PER_CLIP] * 2)


if __name__ == "__main__":
    unittest.main()
