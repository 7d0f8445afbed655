"""One audio file named by a project under 60 spellings of its path ("/./",
"//", "..", relative and absolute) is held once: the engine grows by about one
asset, not sixty, and every clip plays it."""

import itertools
import os
import shutil
import tempfile
import unittest

from audio_fixtures import audio_clip, sine, write_project, write_wav
from quenlar_client import Engine

RATE = 44100
SECONDS = 10
FRAMES = RATE * SECONDS
ASSET_BYTES = 2 * FRAMES * 4  # two channels of 32-bit float samples at the session rate
SPELLINGS = 60


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def spellings(root):
    """60 different spellings of root/media/sub/tone.wav: absolute or relative to root, with
    "//", "/./" and ".." between the parts."""
    joints = ["/", "//", "/./", "/.//"]
    found = []
    for first, second, third, start in itertools.product(joints, joints + ["/sub/../"], joints, [root, "."]):
        found.append(start + first + "media" + second + "sub" + third + "tone.wav")
    found = list(dict.fromkeys(found))[:SPELLINGS]
    assert len(found) == SPELLINGS
    return found


class AssetSpellingsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-spellings-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.makedirs(os.path.join(self.dir, "media", "sub"))
        self.wav = os.path.join(self.dir, "media", "sub", "tone.wav")
        write_wav(self.wav, RATE, [sine(440, RATE, FRAMES), sine(660, RATE, FRAMES)], float32=True)

    def test_one_file_under_many_spellings_is_one_asset(self):
        paths = spellings(self.dir)
        for path in paths:
            self.assertTrue(os.path.samefile(os.path.join(self.dir, path), self.wav), path)
        project = os.path.join(self.dir, "song.qnl")
        write_project(project, [{"id": "t%d" % i, "name": "T%d" % i,
                                 "clips": [audio_clip("c%d" % i, path, 0, FRAMES)]} for i, path in enumerate(paths)],
                      RATE)
        # Relative spellings are taken against the engine's working folder.
        e = Engine(env={"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache"), "QUENLAR_PLUGIN_DB": None},
                   cwd=self.dir)
        self.addCleanup(e.close)
        before = rss_bytes(e.proc.pid)
        loaded = e.result("session.load", {"path": project}, timeout=120)
        grown = rss_bytes(e.proc.pid) - before
        self.assertEqual(loaded["warnings"], [])
        clips = [c for t in loaded["tracks"] for c in t["clips"]]
        self.assertEqual(len(clips), SPELLINGS)
        self.assertEqual(sorted(c["filePath"] for c in clips), sorted(paths))  # each clip keeps its spelling
        self.assertFalse(any(c.get("missingAsset") for c in clips))
        # One asset, with room for the graph and the decoder's work: far below a second copy each.
        self.assertLess(grown, 4 * ASSET_BYTES, "60 spellings grew the engine by %d bytes" % grown)


if __name__ == "__main__":
    unittest.main(verbosity=2)
