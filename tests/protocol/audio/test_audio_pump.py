"""The device-less block pump ("audio.testPump") as the front end sees it: test
mode only, the tone on the main pair of any channel count, and edits that stay
quick after pumping (the block path's hold on the graph is released)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from quenlar_client import Engine  # noqa: E402


class PumpTest(unittest.TestCase):
    def test_refused_outside_test_mode(self):
        with Engine(env={"QUENLAR_TEST_MODE": None}) as e:
            self.assertEqual(e.error("audio.testPump", {}),
                             {"code": "QNL-BRIDGE-0002", "message": "audio.testPump requires QUENLAR_TEST_MODE=1.",
                              "recoverable": True})
        with Engine(env={"QUENLAR_TEST_MODE": "yes"}) as e:
            self.assertEqual(e.error("audio.testPump", {})["code"], "QNL-BRIDGE-0002")

    def test_tone_on_the_main_pair(self):
        with Engine(env={"QUENLAR_TEST_MODE": "1"}) as e:
            silent = e.result("audio.testPump", {"channels": 4})
            self.assertEqual(silent, {"blocks": 10, "blockSize": 512, "sampleRate": 44100.0, "channels": 4,
                                      "channelPeaks": [0.0, 0.0, 0.0, 0.0]})
            e.result("audio.setTestTone", {"enabled": True, "frequencyHz": 441})
            peaks = e.result("audio.testPump", {"channels": 4, "blocks": 20})["channelPeaks"]
            # 441 Hz at 44.1 kHz peaks exactly on a sample: the level itself.
            self.assertAlmostEqual(peaks[0], 0.1, places=6)
            self.assertEqual(peaks[1], peaks[0])
            self.assertEqual(peaks[2:], [0.0, 0.0])
            self.assertEqual(e.result("audio.testPump", {"blockSize": 4, "blocks": 1})["blockSize"], 4)
            self.assertEqual(e.result("audio.testPump", {"blockSize": 0, "blocks": 1})["blockSize"], 1)
            self.assertEqual(e.error("audio.testPump", {"channels": 3})["message"],
                             "testPump channels must be an even integer in 2..16.")

    def test_edits_after_a_pump(self):
        # Runs the edits through the binary; that each one frees the graph it replaces
        # (the block path's mark withdrawn) is asserted in ServiceWithEngineTest.
        with Engine(env={"QUENLAR_TEST_MODE": "1"}) as e:
            track = e.result("session.addTrack", {"name": "t"})["trackId"]
            e.result("transport.play")
            e.result("audio.testPump", {"blocks": 4})
            e.result("transport.stop")
            for i in range(50):
                e.result("session.setTrackArmed", {"trackId": track, "armed": i % 2 == 0})


if __name__ == "__main__":
    unittest.main()
