"""Recording from a real JACK device: a dummy JACK server, a client that plays a
ramp into the engine's two input ports, and a 2 s take (44.1 kHz, punch range
0..88200) that must hold every sample of the ramp in order."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from jack_server import JackServer, read_wav  # noqa: E402
from quenlar_client import Engine, built_file, wait_until  # noqa: E402

STEP = 1.0 / 32768.0  # the ramp's step; it falls from 32767/32768 back to -1 every 65536 samples
WRAP = -65535.0 / 32768.0
TWO_SECONDS = 88200


def feed_path():
    return built_file("QUENLAR_JACK_RAMP_FEED", "tests", "protocol", "transport", "quenlar_jack_ramp_feed")


class JackRecordingTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir, True)
        # A synchronous server: on a loaded machine the non-real-time engine may
        # finish a cycle late, and an asynchronous server then lets the feed run
        # ahead by a period, which would look like missing input.
        self.server = JackServer(outputs=2, inputs=2, sync=True)
        self.addCleanup(self.server.stop)
        self.e = Engine(env=self.server.engine_env())
        self.addCleanup(self.e.close)
        self.feed = self.start_feed()
        self.addCleanup(self.stop_feed)

    def start_feed(self):
        """The feed client, started again while the server refuses it: a loaded machine can
        answer a new client late, as JackServer.query allows for the JACK tools."""
        deadline = time.monotonic() + 60
        while True:
            feed = subprocess.Popen([feed_path(), "qnl-feed"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    env=self.server.env)
            if feed.stdout.readline().startswith(b"ready"):
                return feed
            feed.stdin.close()
            feed.wait()
            feed.stdout.close()
            self.assertLess(time.monotonic(), deadline, "the feed client cannot join the server")
            time.sleep(0.1)

    def connect(self, source, port):
        """jack_connect, run again while its client fails to join a loaded server."""
        deadline = time.monotonic() + 60
        while self.server.run("jack_connect", source, port).returncode != 0:
            if source in self.server.connections().get(port, []):
                return
            self.assertLess(time.monotonic(), deadline, f"cannot connect {source} to {port}")
            time.sleep(0.1)

    def stop_feed(self):
        if self.feed.poll() is None:
            self.feed.stdin.close()
            try:
                self.feed.wait(10)
            except subprocess.TimeoutExpired:
                self.feed.kill()
                self.feed.wait()
        self.feed.stdout.close()

    def test_two_seconds_from_a_jack_client(self):
        e = self.e
        e.result("audio.configure", {"inputDevice": "system"})
        self.assertEqual(e.result("audio.start")["inputChannels"], 2)
        ins = sorted((p for p in self.server.ports() if ":in_" in p and not p.startswith("system:")),
                     key=lambda p: int(p.rsplit("_", 1)[1]))
        self.assertEqual(len(ins), 2, self.server.ports())
        # The engine's inputs hear only the feed. The feed is connected before the other sources
        # go, so each input stays connected throughout: the device never sees an input without a
        # source, whichever order the server's notifications reach it in.
        feed = {ins[0]: "qnl-feed:left", ins[1]: "qnl-feed:right"}
        for port, source in feed.items():
            self.connect(source, port)
        for port, sources in self.server.connections().items():
            if port in ins:
                for source in sources:
                    if source != feed[port]:
                        self.server.run("jack_disconnect", source, port)
        state = wait_until(lambda: e.result("audio.getState"), lambda s: s["inputChannels"] == 2)
        self.assertEqual(state["inputChannels"], 2, "the device does not report both inputs")

        track = e.result("session.addTrack", {"name": "in"})["trackId"]
        e.result("session.setTrackArmed", {"trackId": track, "armed": True, "inputChannel": 0})
        e.result("transport.record", {"takeDir": self.dir, "punchInSample": 0, "punchOutSample": TWO_SECONDS})
        # Run well past the punch-out (one 256-frame period would do), then stop.
        deadline = time.monotonic() + 60
        while e.result("transport.getState")["positionSamples"] < TWO_SECONDS + 4096:
            self.assertLess(time.monotonic(), deadline, "the device stopped advancing the playhead")
            time.sleep(0.05)
        (take,) = e.result("transport.stop")["recordedTakes"]
        e.result("audio.stop")

        self.assertEqual((take["startSample"], take["lengthSamples"], take["droppedSamples"]), (0, TWO_SECONDS, 0))
        left, right = read_wav(take["filePath"])
        self.assertEqual((len(left), len(right)), (TWO_SECONDS, TWO_SECONDS))
        # Counted, not diffed: a failing comparison of two long lists reports slowly and unreadably.
        unlike = [k for k, (a, b) in enumerate(zip(left, right)) if b != -a]
        self.assertEqual(len(unlike), 0, f"right differs from -left at {len(unlike)} samples, first {unlike[:5]}")
        # Consecutive ramp samples only: nothing dropped, repeated or silent.
        bad_steps = [k for k, (a, b) in enumerate(zip(left, left[1:])) if b - a not in (STEP, WRAP)]
        self.assertEqual(len(bad_steps), 0, f"{len(bad_steps)} steps are not the ramp's, first at {bad_steps[:5]}")
        self.assertEqual({b - a for a, b in zip(left, left[1:])}, {STEP, WRAP})  # a ramp that also wraps
        (clip,) = next(t for t in e.result("session.getState")["tracks"] if t["id"] == track)["clips"]
        self.assertEqual((clip["id"], clip["lengthSamples"]), (take["clipId"], TWO_SECONDS))


if __name__ == "__main__":
    unittest.main()
