"""A small project whose stretched clips need more audio than the engine may
hold: 200 clips of one 10 s file, each with a factor of its own (about 2 GB of
stretched renderings), loaded by an engine limited to 1 GiB of address space.
The load answers, every clip it could not make is marked missing and named in
the load's `warnings` (none is silent), and the engine keeps serving."""

import os
import shutil
import tempfile
import unittest

from audio_fixtures import audio_clip, sine, write_project, write_wav
from quenlar_client import Engine, address_space_limit

RATE = 44100
FRAMES = 10 * RATE
CLIPS = 200
ADDRESS_SPACE_LIMIT = 1 << 30


class StretchedLoadTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-stretched-load-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    @unittest.skipIf(os.environ.get("QUENLAR_SANITIZED") == "1", "the address-space limit is the sanitizer's own")
    def test_clips_that_could_not_be_made_are_named(self):
        path = os.path.join(self.dir, "take.wav")
        write_wav(path, RATE, [sine(440, RATE, FRAMES), sine(660, RATE, FRAMES, 0.25)], float32=False)
        clips = []
        for n in range(CLIPS):
            factor = 2.0 + 2.0 * n / CLIPS   # distinct: no two clips share a rendering
            length = int(round(factor * FRAMES))
            clips.append(dict(audio_clip("c%d" % n, path, 0, length), stretch=factor, stretchMode="repitch",
                              origOffsetSamples=0, origLengthSamples=FRAMES))
        project = os.path.join(self.dir, "stretched.qnl")
        write_project(project, [{"id": "t", "clips": clips}], rate=RATE)
        self.assertLess(os.path.getsize(project), 100_000)

        with Engine(env={"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")},
                    preexec_fn=address_space_limit(ADDRESS_SPACE_LIMIT)) as e:
            loaded = e.result("session.load", {"path": project}, timeout=300)
            missing = {c["id"] for t in loaded["tracks"] for c in t["clips"] if c["missingAsset"]}
            # The limit bites: were every clip made, this test would show nothing.
            self.assertTrue(missing)
            warned = {w["clipId"]: w for w in loaded["warnings"]}
            self.assertEqual(set(warned), missing)
            for w in warned.values():
                self.assertEqual((w["code"], w["message"]),
                                 ("QNL-SESSION-0006", "Not enough memory for the stretched audio of: " + path))
            self.assertEqual(e.result("engine.ping", {"nonce": "alive"})["nonce"], "alive")


if __name__ == "__main__":
    unittest.main()
