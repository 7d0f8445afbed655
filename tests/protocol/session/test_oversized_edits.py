"""Edits whose answer would exceed the 64 MiB frame limit: the edit is refused
and the session, its history (the redo stack included) and its dirty flag are
as they were; the engine keeps serving."""

import json
import os
import shutil
import tempfile
import unittest

from quenlar_client import Engine

TOO_LARGE = {"code": "QNL-SESSION-0006", "message": "Response exceeds the 64 MiB frame limit.", "recoverable": True}
SLOW = 600


class OversizedEditTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-oversized-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.e = Engine(env={"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")})
        self.addCleanup(self.e.close)

    def seen(self):
        """What a refused request must leave as it was: the state (its revision
        aside: a client must look again), the history and the dirty flag."""
        state = json.loads(self.e.raw_result("session.getState", timeout=SLOW))
        state.pop("revision", None)
        return state, self.e.result("edit.getHistory")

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
