"""What the tests of answers over the 64 MiB frame limit share: the refusal, a
generous timeout for states of tens of MiB, and an engine in a private folder
with the view of the session that a refused request must leave as it was."""

import json
import os
import shutil
import tempfile
import unittest

from quenlar_client import Engine

TOO_LARGE = {"code": "QNL-SESSION-0006", "message": "Response exceeds the 64 MiB frame limit.", "recoverable": True}
SLOW = 600


class OversizedSessionTest(unittest.TestCase):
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
