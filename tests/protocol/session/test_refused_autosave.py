"""A change refused because its answer would exceed the 64 MiB frame limit is
rolled back after the core lock is let go (the answer is made outside it):
autosave passes that run meanwhile must neither write it nor leave the file
marked current with it, and the dirty flag stays as it was."""

import json
import os
import time
import unittest

from oversized_session import SLOW, TOO_LARGE, OversizedSessionTest

MIB = 1024 * 1024
# The autosave thread looks every 500 ms; the shortest interval is 250 ms, so
# each pass that finds a change writes it.
PASS_SECONDS = 0.5


class RefusedChangeAutosaveTest(OversizedSessionTest):
    def file_tracks(self, path):
        with open(path, "rb") as f:
            return [len(t["name"]) for t in json.load(f)["tracks"]]

    def test_a_refused_change_never_reaches_the_autosave_file_or_the_dirty_flag(self):
        target = os.path.join(self.dir, "auto.qnl")
        self.e.result("session.addTrack", {"name": "a" * (30 * MIB)}, timeout=SLOW)
        self.e.result("session.save", {"path": os.path.join(self.dir, "saved.qnl")}, timeout=SLOW)
        self.e.result("session.addTrack", {"name": "b"}, timeout=SLOW)  # unsaved, not yet autosaved
        self.e.result("session.setAutosave", {"enabled": True, "path": target, "intervalMs": 250})
        deadline = time.monotonic() + 30
        while not os.path.exists(target) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.file_tracks(target), [30 * MIB, 1])
        before = self.seen()
        self.assertTrue(before[0]["metadata"]["dirty"])

        # Refused requests back to back, each longer than an autosave pass:
        # a single edit, and a batch, whose answer is made as a value outside
        # the lock.
        wide = {"name": "c" * (40 * MIB)}
        cases = [
            ("session.addTrack", wide),
            ("session.applyBatch", {"ops": [{"method": "session.addTrack", "params": wide}]}),
        ]
        for method, params in cases:
            self.assertEqual(self.e.error(method, params, timeout=SLOW), TOO_LARGE)
        time.sleep(3 * PASS_SECONDS)

        self.assertEqual(self.file_tracks(target), [30 * MIB, 1])
        self.assertEqual(self.seen(), before)

        # The engine's own changes still reach the file.
        self.e.result("session.addTrack", {"name": "d"}, timeout=SLOW)
        deadline = time.monotonic() + 30
        while self.file_tracks(target) != [30 * MIB, 1, 1] and time.monotonic() < deadline:
            time.sleep(PASS_SECONDS)
        self.assertEqual(self.file_tracks(target), [30 * MIB, 1, 1])


if __name__ == "__main__":
    unittest.main()
