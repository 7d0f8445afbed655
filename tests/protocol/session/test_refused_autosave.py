"""A change refused because its answer would exceed the 64 MiB frame limit is
rolled back after the core lock is let go (the answer is made outside it):
autosave passes that run meanwhile must neither write it nor leave the file
marked current with it, and the dirty flag stays as it was."""

import json
import os
import time
import unittest

from oversized_session import FRAME_LIMIT, NOTES_PER_CLIP, SLOW, TOO_LARGE, OversizedSessionTest

# The autosave thread looks every 500 ms; the shortest interval is 250 ms, so
# each pass that finds a change writes it.
PASS_SECONDS = 0.5


class RefusedChangeAutosaveTest(OversizedSessionTest):
    def file_tracks(self, path):
        with open(path, "rb") as f:
            return [(t["name"], [len(c.get("notes", [])) for c in t["clips"]]) for t in json.load(f)["tracks"]]

    def test_a_refused_change_never_reaches_the_autosave_file_or_the_dirty_flag(self):
        target = os.path.join(self.dir, "auto.qnl")
        track = self.e.result("session.addTrack", {"name": "a"}, timeout=SLOW)["trackId"]
        empty = self.state_bytes()
        clip = self.e.result("session.addMidiClip", self.full_clip(track, 0), timeout=SLOW)["clipId"]
        per_clip = self.state_bytes() - empty   # one clip's share of the state, as measured
        self.e.result("session.save", {"path": os.path.join(self.dir, "saved.qnl")}, timeout=SLOW)
        self.e.result("session.addTrack", {"name": "b"}, timeout=SLOW)  # unsaved, not yet autosaved
        self.e.result("session.setAutosave", {"enabled": True, "path": target, "intervalMs": 250})
        deadline = time.monotonic() + 30
        while not os.path.exists(target) and time.monotonic() < deadline:
            time.sleep(0.05)
        saved = [("a", [NOTES_PER_CLIP]), ("b", [])]
        self.assertEqual(self.file_tracks(target), saved)
        before = self.seen()
        self.assertTrue(before[0]["metadata"]["dirty"])

        # Refused requests back to back, each longer than an autosave pass:
        # a single edit, and a batch, whose answer is made as a value outside
        # the lock. The copies alone would take more than a frame holds.
        wide = {"clipId": clip, "count": FRAME_LIMIT // per_clip + 1}
        cases = [
            ("session.duplicateClip", wide),
            ("session.applyBatch", {"ops": [{"method": "session.duplicateClip", "params": wide}]}),
        ]
        for method, params in cases:
            self.assertEqual(self.e.error(method, params, timeout=SLOW), TOO_LARGE)
        time.sleep(3 * PASS_SECONDS)

        self.assertEqual(self.file_tracks(target), saved)
        self.assertEqual(self.seen(), before)

        # The engine's own changes still reach the file.
        self.e.result("session.addTrack", {"name": "d"}, timeout=SLOW)
        deadline = time.monotonic() + 30
        while self.file_tracks(target) != saved + [("d", [])] and time.monotonic() < deadline:
            time.sleep(PASS_SECONDS)
        self.assertEqual(self.file_tracks(target), saved + [("d", [])])


if __name__ == "__main__":
    unittest.main()
