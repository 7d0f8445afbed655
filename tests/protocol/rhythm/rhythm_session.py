"""What the rhythm protocol tests share: an engine in a scratch folder, audio
files of constant pulses written sample by sample, and checks of what every
rhythm method promises: an analysis changes nothing, an edit leaves one undo
entry and a revision one higher, a refusal leaves the session untouched.

A pulse of value a starting at P on a multiple of 128 (in a clip that begins
on one) has its onset at P - 384: frames are 512 samples every 128, and the
frame that first sees 128 samples of the pulse has the largest level rise."""

import json
import os
import shutil
import tempfile
import unittest

from audio_fixtures import write_wav
from quenlar_client import Engine


def pulses(frames, spans, channels=1):
    """`channels` equal channels of silence holding constant spans (start, end, value)."""
    samples = [0.0] * frames
    for start, end, value in spans:
        for n in range(start, end):
            samples[n] = value
    return [samples] * channels


def error(code, message):
    return {"code": code, "message": message, "recoverable": True}


def bad(message):
    return error("QNL-BRIDGE-0004", message)


def unknown(message):
    return error("QNL-SESSION-0001", message)


def forbidden(message):
    return error("QNL-SESSION-0006", message)


def find_clip(state, clip_id):
    for track in state["tracks"]:
        for clip in track["clips"]:
            if clip["id"] == clip_id:
                return clip
    raise AssertionError("no clip " + clip_id)


def clips_of(state, track_id):
    return next(t for t in state["tracks"] if t["id"] == track_id)["clips"]


class RhythmSessionTest(unittest.TestCase):
    RATE = 44100

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-rhythm-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.e = Engine(env={"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")})
        self.addCleanup(self.e.close)
        if self.RATE != 44100:
            path = os.path.join(self.dir, "empty.qnl")
            with open(path, "w") as f:
                json.dump({"schemaVersion": 24, "sampleRate": self.RATE, "tracks": []}, f)
            self.e.result("session.load", {"path": path})
        self.track = self.e.result("session.addTrack", {"name": "audio"})["trackId"]

    def wav(self, name, channels):
        path = os.path.join(self.dir, name)
        write_wav(path, self.RATE, channels, float32=True)
        return path

    def audio_clip(self, channels, start=0, name=None, track=None):
        path = self.wav(name or "a%d.wav" % len(os.listdir(self.dir)), channels)
        return self.e.result("session.addClip", {"trackId": track or self.track, "filePath": path,
                                                 "timelineStartSample": start})["clipId"]

    def midi_clip(self, notes, length=48000, track=None):
        return self.e.result("session.addMidiClip", {"trackId": track or self.track, "timelineStartSample": 0,
                                                     "lengthSamples": length, "notes": notes})["clipId"]

    def missing_media_clip(self):
        """A clip whose file was gone when its project was loaded; the project keeps this engine's rate."""
        path = os.path.join(self.dir, "missing.qnl")
        track = {"id": "track-missing", "name": "gone", "clips": [
            {"id": "clip-missing", "kind": "audio", "filePath": os.path.join(self.dir, "gone.wav"),
             "timelineStartSample": 0, "sourceOffsetSamples": 0, "lengthSamples": 48000}]}
        with open(path, "w") as f:
            json.dump({"schemaVersion": 24, "sampleRate": self.RATE, "tracks": [track]}, f)
        self.e.result("session.load", {"path": path})
        self.track = self.e.result("session.addTrack", {"name": "audio"})["trackId"]
        return "clip-missing"

    def state(self):
        return self.e.result("session.getState")

    def history(self):
        return self.e.result("edit.getHistory")["undo"]

    def analysed(self, method, params):
        """Runs an analysis: its own reply, and the session, revision and history untouched."""
        before, history = self.state(), self.history()
        result = self.e.result(method, params)
        self.assertNotIn("tracks", result)
        self.assertEqual(self.state(), before)
        self.assertEqual(self.history(), history)
        return result

    def applied(self, method, params, label):
        """Runs an edit that must apply: one undo entry with `label`, revision + 1, dirty."""
        history, revision = self.history(), self.state()["revision"]
        result = self.e.result(method, params)
        self.assertEqual(result["revision"], revision + 1)
        self.assertTrue(result["metadata"]["dirty"])
        self.assertEqual(self.history(), history + [label])
        return result

    def refused(self, method, params, expected):
        """Runs a request that must be refused with `expected` and change nothing."""
        before, history = self.state(), self.history()
        self.assertEqual(self.e.error(method, params), expected)
        self.assertEqual(self.state(), before)
        self.assertEqual(self.history(), history)

    def undone(self, before):
        """Undo brings the clips back exactly as they were in `before`."""
        after = self.e.result("edit.undo")
        self.assertEqual(after["tracks"], before["tracks"])
