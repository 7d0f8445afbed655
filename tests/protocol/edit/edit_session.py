"""A small session for the edit tests: one stereo float WAV (a distinct value
per frame, so any misplaced sample shows) on two tracks, and helpers that check
what every edit shares: one history entry with its label, the revision one
higher, and a refusal that leaves the session exactly as it was."""

import json
import os
import shutil
import struct
import tempfile
import unittest

from audio_fixtures import read_audio_file, write_wav
from quenlar_client import Engine

RATE = 44100
FRAMES = 1000


def frame_value(channel, n):
    """Sample n of the fixture's channel: exact in float32, different for every frame."""
    return (n + 1) / 2048.0 * (1 if channel == 0 else -1)


def f32(x):
    """x rounded to single precision."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def clips_of(state, track_id):
    return next(t for t in state["tracks"] if t["id"] == track_id)["clips"]


def find_clip(state, clip_id):
    for track in state["tracks"]:
        for clip in track["clips"]:
            if clip["id"] == clip_id:
                return track["id"], clip
    return None, None


def stable(state):
    """The state without what a refusal or an undo may legitimately leave different."""
    state = json.loads(json.dumps(state))
    for key in ("revision", "undone", "redone", "warnings"):
        state.pop(key, None)
    state["metadata"].pop("dirty", None)
    return state


class EditSessionTest(unittest.TestCase):
    engine_env = {}  # further environment of the engine, per test class

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-edit-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.wav = os.path.join(self.dir, "src.wav")
        write_wav(self.wav, RATE, [[frame_value(c, n) for n in range(FRAMES)] for c in range(2)], float32=True)
        self.e = Engine(env=dict(self.engine_env, QUENLAR_CACHE_DIR=os.path.join(self.dir, "cache")))
        self.addCleanup(self.e.close)
        self.trackA = self.e.result("session.addTrack", {"name": "A"})["trackId"]
        self.trackB = self.e.result("session.addTrack", {"name": "B"})["trackId"]
        self.clip = self.add_clip(self.trackA, 100)

    def add_clip(self, track, start, **extra):
        params = {"trackId": track, "filePath": self.wav, "timelineStartSample": start}
        params.update(extra)
        return self.e.result("session.addClip", params)["clipId"]

    def state(self):
        return self.e.result("session.getState")

    def applied(self, method, params, label):
        """Runs an edit that must apply: one undo entry with `label`, revision + 1."""
        before = self.e.result("edit.getHistory")["undo"]
        revision = self.state()["revision"]
        result = self.e.result(method, params)
        self.assertEqual(result["revision"], revision + 1)
        self.assertTrue(result["metadata"]["dirty"])
        self.assertEqual(self.e.result("edit.getHistory")["undo"], before + [label])
        return result

    def undoable(self, method, params, label):
        """Applies an edit (one entry labelled `label`), then checks that undo
        restores the session before it and redo the session after it."""
        before = stable(self.state())
        result = self.applied(method, params, label)
        after = stable(self.state())
        self.e.result("edit.undo")
        self.assertEqual(stable(self.state()), before)
        self.e.result("edit.redo")
        self.assertEqual(stable(self.state()), after)
        return result

    def refused(self, method, params, code, message):
        """Runs an edit that must be refused and leave the session, history and revision untouched."""
        before = self.state()
        history = self.e.result("edit.getHistory")
        self.assertEqual(self.e.error(method, params), {"code": code, "message": message, "recoverable": True})
        after = self.state()
        self.assertEqual(after, before)
        self.assertEqual(self.e.result("edit.getHistory"), history)

    def read_back(self, track, start, end):
        """What the track's clips play over [start, end), read back through a
        consolidation that is then undone: planar float channels."""
        out = os.path.join(self.dir, "readback")
        path = self.e.result("session.consolidateRange", {"trackId": track, "startSample": start,
                                                          "endSample": end, "outDir": out})["filePath"]
        self.e.result("edit.undo")
        return read_audio_file(path)["channels"]
