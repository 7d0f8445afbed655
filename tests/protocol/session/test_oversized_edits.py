"""Edits whose answer would exceed the 64 MiB frame limit: the edit is refused
and the session, its history (the redo stack included) and its dirty flag are
as they were; the engine keeps serving."""

import unittest

from oversized_session import SLOW, TOO_LARGE, OversizedSessionTest


class OversizedEditTest(OversizedSessionTest):
    def test_an_edit_whose_answer_would_not_fit_changes_nothing(self):
        # Track names are held whole and answered in the state: 30 MiB of one
        # name leave room for 20 MiB more, not for 40 MiB.
        mib = 1024 * 1024
        self.e.result("session.addTrack", {"name": "a" * (30 * mib)}, timeout=SLOW)
        self.e.result("session.addTrack", {"name": "b" * (20 * mib)}, timeout=SLOW)
        self.e.result("edit.undo", timeout=SLOW)  # leaves "Add track" to redo
        before = self.seen()
        self.assertEqual(before[1]["redo"], ["Add track"])
        wide = {"name": "c" * (40 * mib)}
        cases = [
            ("session.addTrack", wide),
            ("session.applyBatch", {"ops": [{"method": "session.addTrack", "params": {"name": "d"}},
                                            {"method": "session.addTrack", "params": wide}]}),
        ]
        for method, params in cases:
            with self.subTest(method=method):
                self.assertEqual(self.e.error(method, params, timeout=SLOW), TOO_LARGE)
                self.assertEqual(self.seen(), before)
        # The history is whole: the step undone is still there to redo.
        state = self.e.result("edit.redo", timeout=SLOW)
        self.assertEqual([len(t["name"]) for t in state["tracks"]], [30 * mib, 20 * mib])


if __name__ == "__main__":
    unittest.main()
