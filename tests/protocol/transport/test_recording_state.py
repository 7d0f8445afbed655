"""session.getRecordingState with no recording running: the transport's position
and count-in, empty takes, and the refusal of a buckets value that is no number."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from quenlar_client import Engine  # noqa: E402

BUCKETS_USAGE = "getRecordingState buckets must be a number."


class RecordingStateTest(unittest.TestCase):
    def setUp(self):
        self.e = Engine()
        self.addCleanup(self.e.close)

    def test_idle_state_follows_the_transport(self):
        self.e.result("transport.locate", {"positionSamples": 4800})
        expected = {"recording": False, "positionSamples": 4800, "countInRemainingSamples": 0,
                    "takes": [], "midi": []}
        for params in ({}, {"buckets": 3}, {"buckets": 1e300}, {"buckets": -2 ** 63}):
            with self.subTest(params=params):
                self.assertEqual(self.e.result("session.getRecordingState", params), expected)

    def test_buckets_must_be_a_number(self):
        for bad in ("256", [256], {"n": 1}, True):
            with self.subTest(buckets=bad):
                self.assertEqual(self.e.error("session.getRecordingState", {"buckets": bad}),
                                 {"code": "QNL-BRIDGE-0004", "message": BUCKETS_USAGE, "recoverable": True})
        # The engine goes on serving.
        self.assertFalse(self.e.result("session.getRecordingState")["recording"])


if __name__ == "__main__":
    unittest.main()
