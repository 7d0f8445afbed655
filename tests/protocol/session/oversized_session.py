"""What the tests of answers over the 64 MiB frame limit share: the refusal, a
generous timeout for states of tens of MiB, and an engine in a private folder
with the view of the session that a refused request must leave as it was."""

import json
import os
import shutil
import tempfile
import unittest

from quenlar_client import Engine

NOTES_PER_CLIP = 100000   # the most one clip holds
FRAME_LIMIT = 64 * 1024 * 1024

TOO_LARGE = {"code": "QNL-SESSION-0006", "message": "Response exceeds the 64 MiB frame limit.", "recoverable": True}
SLOW = 600


class OversizedSessionTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-oversized-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.e = Engine(env={"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")})
        self.addCleanup(self.e.close)

    def state_bytes(self):
        return len(self.e.raw_result("session.getState", timeout=SLOW).encode("utf-8"))

    @staticmethod
    def full_clip(track, start):
        """The params of a MIDI clip holding as many notes as a clip may: a few MiB of
        session state, the bulk of which names and groups, being held to a few hundred
        bytes, cannot make."""
        return {"trackId": track, "timelineStartSample": start, "lengthSamples": NOTES_PER_CLIP,
                "notes": [{"startSample": k, "lengthSamples": 1, "pitch": k % 128, "velocity": 100}
                          for k in range(NOTES_PER_CLIP)]}

    def seen(self):
        """What a refused request must leave as it was: the state (its revision
        aside: a client must look again), the history and the dirty flag."""
        state = json.loads(self.e.raw_result("session.getState", timeout=SLOW))
        state.pop("revision", None)
        return state, self.e.result("edit.getHistory")
