"""An engine started under a file-size limit (RLIMIT_FSIZE of 1 MiB, SIGXFSZ at
its default, as a shell's `ulimit -f` leaves it): renders and exports larger
than the limit answer "QNL-FILE-0003", an asset cache file that cannot be
written leaves the import in memory, and the engine stays alive with its
unsaved session, never ended by the signal."""

import os
import resource
import shutil
import signal
import tempfile
import unittest

from audio_fixtures import audio_clip, sine, write_project, write_wav
from quenlar_client import Engine

RATE = 44100
LIMIT = 1 << 20
FRAMES = 10 * RATE   # 10 s: far over the limit as a render, or as decoded float samples


def limit_files():
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))


class FileSizeLimitTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-fsize-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.tone = os.path.join(self.dir, "tone.wav")
        write_wav(self.tone, RATE, [sine(440, RATE, FRAMES)], float32=False)
        self.project = os.path.join(self.dir, "session.qnl")
        write_project(self.project, [{"id": "t", "clips": [audio_clip("c", self.tone, 0, FRAMES)]}], rate=RATE)

    def test_writes_over_the_limit_are_refused_and_the_engine_lives(self):
        env = {"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache"), "QUENLAR_STREAM_THRESHOLD_MB": "0"}
        with Engine(env=env, preexec_fn=limit_files) as e:
            e.result("session.load", {"path": self.project})
            # An edit not saved anywhere: it must outlive every refused write.
            track = e.result("session.addTrack", {"name": "unsaved"})["trackId"]
            # The import writes a cache file of 1.7 MB (the threshold is 0): it cannot, and the
            # asset is held in memory.
            added = e.result("session.addClip", {"trackId": track, "filePath": self.tone, "timelineStartSample": 0})
            self.assertEqual(added["assetLengthSamples"], FRAMES)
            for method, params in (
                    ("render.offline", {"outPath": os.path.join(self.dir, "mix.wav"), "startSample": 0,
                                        "lengthSamples": FRAMES}),
                    ("render.export", {"outPath": os.path.join(self.dir, "mix-24.wav"), "format": "wav"})):
                with self.subTest(method):
                    err = e.error(method, params, timeout=120)
                    self.assertEqual(err["code"], "QNL-FILE-0003", err)
                    self.assertEqual(e.result("engine.ping", {"nonce": method})["nonce"], method)
            names = [t["name"] for t in e.result("session.getState")["tracks"]]
            self.assertIn("unsaved", names)
            self.assertEqual(e.close(), 0)


if __name__ == "__main__":
    unittest.main()
