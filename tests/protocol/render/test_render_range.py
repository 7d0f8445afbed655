"""Renders of a session whose last clip sits at the far end of the timeline:
every render that runs to the session's end (freeze, export, stems, analysis)
and a render.offline of such a length is refused before anything is written,
while a short range around that clip still renders it."""

import os
import resource
import shutil
import signal
import tempfile
import unittest

from audio_fixtures import audio_clip, read_audio_file, write_project, write_wav
from quenlar_client import Engine

RATE = 44100
FAR = 2 ** 61  # the last position a clip can have
LONGEST = 2 ** 31 - 1
TOO_LONG = ("QNL-SESSION-0006", "Range too long to render: at most 2147483647 samples at a time.")
OUTSIDE = ("QNL-SESSION-0006",
           "Range outside the timeline: it must start within -2305843009213693952..2305843009213693952.")


def limit_files():
    """Files of at most 64 MiB: without a limit on the range, the refused renders
    would fill the disk instead of failing at the limit."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 20, 64 << 20))


class RenderRangeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-range-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = {"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")}
        self.out = os.path.join(self.dir, "out")
        dc = os.path.join(self.dir, "dc.wav")
        write_wav(dc, RATE, [[0.25] * 1000], float32=True)
        self.project = os.path.join(self.dir, "far.qnl")
        write_project(self.project, [{"id": "near", "clips": [audio_clip("n", dc, 0, 1000)]},
                                     {"id": "far", "clips": [audio_clip("f", dc, FAR, 1000)]}])

    def test_renders_to_the_far_end_are_refused_before_writing(self):
        cases = [
            ("session.freezeTrack", {"trackId": "far", "outDir": self.out}, TOO_LONG),
            ("session.freezeTrack", {"trackId": "near", "outDir": self.out}, TOO_LONG),
            ("render.export", {"outPath": os.path.join(self.out, "mix.wav")}, TOO_LONG),
            ("render.export", {"outPath": os.path.join(self.out, "mix.mp3"), "format": "mp3"}, TOO_LONG),
            ("render.export", {"outPath": os.path.join(self.out, "mix.wav"), "startSample": FAR - LONGEST}, TOO_LONG),
            ("render.exportStems", {"outDir": self.out}, TOO_LONG),
            ("render.offline", {"outPath": os.path.join(self.out, "mix.wav"), "startSample": 0,
                                "lengthSamples": FAR + 1000}, TOO_LONG),
            ("render.offline", {"outPath": os.path.join(self.out, "mix.wav"), "startSample": 0,
                                "lengthSamples": LONGEST + 1}, TOO_LONG),
            ("render.offline", {"outPath": os.path.join(self.out, "mix.wav"), "startSample": 2 ** 63 - 1,
                                "lengthSamples": 10}, OUTSIDE),
            ("render.export", {"outPath": os.path.join(self.out, "mix.wav"), "startSample": -(2 ** 63),
                               "lengthSamples": 10}, OUTSIDE),
            ("analysis.run", {}, TOO_LONG),
            ("analysis.run", {"startSample": FAR + 1, "lengthSamples": 10}, OUTSIDE),
            ("analysis.compare", {"a": {"trackIds": ["near"]}, "b": {"trackIds": ["far"]}}, TOO_LONG),
        ]
        with Engine(env=self.env, preexec_fn=limit_files) as e:
            e.result("session.load", {"path": self.project})
            revision = e.result("session.getRevision")["revision"]
            for method, params, (code, message) in cases:
                with self.subTest(method=method, params=params):
                    err = e.error(method, params, timeout=60)
                    self.assertEqual((err["code"], err["message"]), (code, message))
                    self.assertEqual(os.listdir(self.out) if os.path.exists(self.out) else [], [])
            state = e.result("session.getState")
            self.assertFalse(any(t["frozen"] for t in state["tracks"]))
            self.assertEqual(e.result("session.getRevision")["revision"], revision)
            self.assertEqual(e.result("edit.getHistory"), {"undo": [], "redo": []})
            self.assertEqual(e.result("analysis.history"), {"reports": []})

    def test_a_short_range_at_the_far_end_renders_the_clip_there(self):
        out = os.path.join(self.out, "far.wav")
        with Engine(env=self.env, preexec_fn=limit_files) as e:
            e.result("session.load", {"path": self.project})
            r = e.result("render.offline", {"outPath": out, "startSample": FAR - 100, "lengthSamples": 300})
            self.assertEqual(r["samplesWritten"], 300)
            self.assertEqual(read_audio_file(out)["channels"], [[0.0] * 100 + [0.25] * 200] * 2)
            r = e.result("analysis.run", {"startSample": FAR - 100, "lengthSamples": 1200})
            self.assertEqual(r["metrics"]["peak"], 0.25)


if __name__ == "__main__":
    unittest.main()
