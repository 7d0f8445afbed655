"""Project files made to exhaust the engine: text that is no object at the top
or nests absurdly deep, refused as corrupt, and text that holds a string longer
than any frame or packs tens of millions of tiny values, refused as too large,
each with the session exactly as it was, by an engine held to 1 GiB of address
space (building the whole tree of such a file takes several times that);
beside them a real project still loads."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tracks"))

from audio_fixtures import sine, write_wav  # noqa: E402
from quenlar_client import Engine, address_space_limit  # noqa: E402

MEMORY_LIMIT = 1 << 30
MIB = 1 << 20
FRAME_LIMIT = 64 * MIB          # the longest frame, so the longest string a request or reply can hold
ONES = 20 * MIB                 # "1," pairs: 40 MiB of text; a tree of them grows a 512 MiB array


def corrupt(path):
    return {"code": "QNL-SESSION-0003", "message": "Project file is corrupt or not a Quenlar project: " + path,
            "recoverable": True}


def too_large(path):
    return {"code": "QNL-SESSION-0003",
            "message": "Project file is too large to load (it would take more than 512 MiB of memory): " + path,
            "recoverable": True}


class HostileProjectsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-hostile-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.wav = os.path.join(self.dir, "tone.wav")
        write_wav(self.wav, 44100, [sine(440, 44100, 1000)], float32=False)
        self.e = Engine(env={"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")},
                        preexec_fn=address_space_limit(MEMORY_LIMIT))
        self.addCleanup(self.e.close)

    def write(self, name, *parts):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            for part in parts:
                f.write(part)
        return path

    def test_hostile_files_are_refused_and_a_real_project_loads(self):
        track = self.e.result("session.addTrack", {"name": "Kept"})["trackId"]
        self.e.result("session.addClip", {"trackId": track, "filePath": self.wav, "timelineStartSample": 10})
        saved = os.path.join(self.dir, "real.qnl")
        self.e.result("session.save", {"path": saved, "name": "Real"})
        self.e.result("session.addTrack", {"name": "After the save"})
        state = self.e.result("session.getState")
        head = b'{"schemaVersion": 24, "tracks": [], '
        cases = [
            ("top-level array", lambda: (b"[", b"1," * ONES, b"1]"), corrupt),
            ("top-level array with a project after it", lambda: (b"[1]", b' {"schemaVersion": 24, "tracks": []}'),
             corrupt),
            ("deep nesting", lambda: (head, b'"a": ', b"[" * 100000, b"]" * 100000, b"}"), corrupt),
            ("string longer than a frame", lambda: (head, b'"name": "', b"x" * (FRAME_LIMIT + 1), b'"}'), too_large),
            ("key longer than a frame", lambda: (head, b'"', b"k" * (FRAME_LIMIT + 1), b'": 1}'), too_large),
            ("tens of millions of ones", lambda: (head, b'"pad": [', b"1," * ONES, b"1]}"), too_large),
            ("tens of millions of ones in a track", lambda: (b'{"schemaVersion": 24, "tracks": [{"id": "t", '
                                                             b'"instrumentParams": [', b"1," * ONES, b"1]}]}"),
             too_large),
        ]
        for label, parts, refusal in cases:
            with self.subTest(label):
                path = self.write("hostile.qnl", *parts())
                self.assertEqual(self.e.error("session.load", {"path": path}, timeout=300), refusal(path))
                os.unlink(path)
                self.assertEqual(self.e.result("session.getState"), state)

        loaded = self.e.result("session.load", {"path": saved})
        self.assertEqual(loaded["metadata"]["name"], "Real")
        self.assertEqual([t["name"] for t in loaded["tracks"]], ["Kept"])
        self.assertEqual([c["timelineStartSample"] for c in loaded["tracks"][0]["clips"]], [10])


if __name__ == "__main__":
    unittest.main(verbosity=2)
