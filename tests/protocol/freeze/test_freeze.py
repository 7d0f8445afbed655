"""session.freezeTrack and session.unfreezeTrack: a frozen track plays a render
of its own chain, so the mix is the same before and after freezing; unfreezing
brings the live chain back; both are undoable; a failed write leaves no file,
no frozen track and no history entry."""

import json
import math
import os
import resource
import shutil
import signal
import tempfile
import unittest

from audio_fixtures import audio_clip, read_audio_file, write_wav
from quenlar_client import Engine

RATE = 44100
END = 20000
LATENCY = 64


def db(x):
    return 10 ** (x / 20)


def write_session(directory, name="freeze.qnl", end=END):
    """Two tracks to freeze (an instrument with effects into a bus with latency, an
    audio track with a gain and a latency insert), a plain one, a master gain.
    Notes start after the bus's latency, which the mix reads ahead of the block."""
    sine = [0.6 * math.sin(2 * math.pi * 330 * n / RATE) for n in range(end)]
    dc = [0.25] * end
    for clip, values in (("sine", sine), ("dc", dc)):
        write_wav(os.path.join(directory, clip + ".wav"), RATE, [values], float32=True)
    notes = [{"id": "n%d" % i, "start": 1000 + i * 3000, "length": 4000, "pitch": 50 + 5 * i, "velocity": 90}
             for i in range((end - 1000) // 3000)]
    effects = [{"id": "fx-" + t, "type": t} for t in ("eq", "compressor", "chorus")]
    bypassed = {"id": "loud", "type": "gain", "bypassed": True, "params": {"gainDb": 12.0}}
    tracks = [
        {"id": "inst", "instrument": "synth", "gain": 0.7, "pan": 0.3, "output": "bus1",
         "inserts": effects + [bypassed],
         "clips": [{"id": "m", "kind": "midi", "timelineStartSample": 0, "lengthSamples": end, "notes": notes}]},
        {"id": "audio", "gain": 0.8, "pan": -0.2,
         "inserts": [{"id": "cut", "type": "gain", "params": {"gainDb": -6.0}},
                     {"id": "late", "type": "latency", "params": {"samples": LATENCY}}, dict(bypassed, id="loud2")],
         "clips": [audio_clip("a", os.path.join(directory, "sine.wav"), 0, end)]},
        {"id": "plain", "clips": [audio_clip("p", os.path.join(directory, "dc.wav"), 500, end - 500)]},
    ]
    buses = [{"id": "bus1", "gain": 0.9, "inserts": [{"id": "busfx", "type": "gain", "params": {"gainDb": -3.0}},
                                                     {"id": "buslate", "type": "latency", "params": {"samples": 32}}]}]
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        json.dump({"schemaVersion": 24, "sampleRate": RATE, "tracks": tracks, "buses": buses,
                   "masterGain": 0.9}, f)
    return path, sine


def track(state, tid):
    return next(t for t in state["tracks"] if t["id"] == tid)


def frozen_path(engine, directory, tid):
    """The track's frozenPath as the project document saves it."""
    path = os.path.join(directory, "saved.qnl")
    engine.result("session.save", {"path": path})
    with open(path) as f:
        return track(json.load(f), tid).get("frozenPath", "")


class FreezeTest(unittest.TestCase):
    def assert_same_audio(self, got, want, same=True):
        """Sample-for-sample equality of two renders, naming the first difference
        (a plain list comparison would diff tens of thousands of numbers)."""
        diffs = [(c, n) for c in range(2) for n in range(max(len(got[c]), len(want[c])))
                 if n >= len(got[c]) or n >= len(want[c]) or got[c][n] != want[c][n]]
        if same and diffs:
            self.fail("first difference (channel, frame): %s, %d in all" % (diffs[0], len(diffs)))
        if not same and not diffs:
            self.fail("the renders are the same")

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-freeze-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = {"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")}
        self.frozen_dir = os.path.join(self.dir, "frozen")

    def render(self, engine, name):
        out = os.path.join(self.dir, name + ".wav")
        engine.result("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": END}, timeout=120)
        return read_audio_file(out)["channels"]

    def freeze(self, engine, tid):
        return engine.result("session.freezeTrack", {"trackId": tid, "outDir": self.frozen_dir}, timeout=120)

    def test_frozen_tracks_play_their_render_and_unfreeze_brings_the_chain_back(self):
        project, sine = write_session(self.dir)
        with Engine(env=self.env) as e:
            e.result("session.load", {"path": project})
            before = self.render(e, "before")
            self.assertGreater(max(map(abs, before[0])), 0.05)

            paths = {}
            for tid in ("inst", "audio"):
                state = self.freeze(e, tid)
                paths[tid] = state["frozenPath"]
                self.assertEqual(os.path.dirname(paths[tid]), self.frozen_dir)
                self.assertTrue(os.path.basename(paths[tid]).startswith("frozen"))
                self.assertTrue(track(state, tid)["frozen"])
                f = read_audio_file(paths[tid])
                self.assertEqual((f["rate"], f["bits"], f["float"], len(f["channels"])), (RATE, 32, True, 2))
                self.assertEqual(len(f["channels"][0]), END)
            # The audio track's file is its chain alone: the clip through the -6 dB insert,
            # the bypassed +12 dB insert skipped, no fader or pan. Its route into the master
            # has no latency, so the file lines up with the timeline: the chain's delay is
            # read ahead, and the freeze runs the chain from before 0 by it, so the clip
            # is heard from its first sample.
            frozen_audio = read_audio_file(paths["audio"])["channels"]
            want = [db(-6) * s for s in sine]
            for c in range(2):
                self.assertLess(max(abs(a - w) for a, w in zip(frozen_audio[c], want)), 1e-6)

            self.assert_same_audio(self.render(e, "after"), before)

            # While frozen, edits of the track's clips are not heard; unfrozen, they are.
            e.result("session.setClipGain", {"clipId": "a", "gain": 0.5})
            self.assert_same_audio(self.render(e, "frozen-edit"), before)
            state = e.result("session.unfreezeTrack", {"trackId": "audio"})
            self.assertFalse(track(state, "audio")["frozen"])
            self.assertEqual(frozen_path(e, self.dir, "audio"), "")
            self.assertTrue(os.path.exists(paths["audio"]))  # the file stays
            self.assert_same_audio(self.render(e, "live-edit"), before, same=False)
            e.result("session.setClipGain", {"clipId": "a", "gain": 1.0})
            self.assert_same_audio(self.render(e, "live"), before)

            # Freezing again writes a new file.
            self.assertNotEqual(self.freeze(e, "audio")["frozenPath"], paths["audio"])

    def test_freeze_and_unfreeze_are_undoable(self):
        project, _ = write_session(self.dir)
        with Engine(env=self.env) as e:
            e.result("session.load", {"path": project})
            revision = e.result("session.getRevision")["revision"]
            path = self.freeze(e, "audio")["frozenPath"]
            self.assertEqual(e.result("session.getRevision")["revision"], revision + 1)
            self.assertEqual(e.result("edit.getHistory"), {"undo": ["Freeze track"], "redo": []})

            state = e.result("edit.undo")
            self.assertFalse(track(state, "audio")["frozen"])
            self.assertEqual(frozen_path(e, self.dir, "audio"), "")
            self.assertTrue(os.path.exists(path))
            state = e.result("edit.redo")
            self.assertTrue(track(state, "audio")["frozen"])
            self.assertEqual(frozen_path(e, self.dir, "audio"), path)
            before = self.render(e, "frozen")

            e.result("session.unfreezeTrack", {"trackId": "audio"})
            self.assertEqual(e.result("edit.getHistory")["undo"], ["Freeze track", "Unfreeze track"])
            state = e.result("edit.undo")
            self.assertTrue(track(state, "audio")["frozen"])
            self.assertEqual(frozen_path(e, self.dir, "audio"), path)
            # Undone, the track plays its file again: a clip edit stays unheard.
            e.result("session.setClipGain", {"clipId": "a", "gain": 0.25})
            self.assert_same_audio(self.render(e, "undone"), before)

    def test_refusals(self):
        project, _ = write_session(self.dir)
        empty = os.path.join(self.dir, "empty.qnl")
        with open(empty, "w") as f:
            json.dump({"schemaVersion": 24, "sampleRate": RATE, "tracks": [{"id": "t", "instrument": "synth"}]}, f)
        with Engine(env=self.env) as e:
            e.result("session.load", {"path": project})
            self.freeze(e, "inst")
            cases = [
                ("session.freezeTrack", {}, "QNL-BRIDGE-0004", "freezeTrack requires trackId: string."),
                ("session.unfreezeTrack", {"trackId": 1}, "QNL-BRIDGE-0004", "unfreezeTrack requires trackId: string."),
                ("session.freezeTrack", {"trackId": "zz", "outDir": self.dir}, "QNL-SESSION-0001", "Unknown track."),
                ("session.unfreezeTrack", {"trackId": "zz"}, "QNL-SESSION-0001", "Unknown track."),
                ("session.unfreezeTrack", {"trackId": "audio"}, "QNL-SESSION-0006", "Track is not frozen."),
                ("session.freezeTrack", {"trackId": "inst", "outDir": self.dir}, "QNL-SESSION-0006",
                 "Track is already frozen."),
                ("session.freezeTrack", {"trackId": "audio"}, "QNL-BRIDGE-0004", "freezeTrack requires outDir: string."),
            ]
            for method, params, code, message in cases:
                with self.subTest(method=method, params=params):
                    err = e.error(method, params)
                    self.assertEqual((err["code"], err["message"]), (code, message))
            e.result("session.load", {"path": empty})
            err = e.error("session.freezeTrack", {"trackId": "t", "outDir": self.dir})
            self.assertEqual((err["code"], err["message"]), ("QNL-SESSION-0006", "Nothing to freeze."))

    def assert_failed_freeze_changed_nothing(self, engine, out_dir, tid="audio"):
        revision = engine.result("session.getRevision")["revision"]
        history = engine.result("edit.getHistory")
        err = engine.error("session.freezeTrack", {"trackId": tid, "outDir": out_dir}, timeout=120)
        self.assertEqual(err["code"], "QNL-FILE-0003")
        self.assertTrue(err["message"].startswith("Cannot write: " + out_dir + "/frozen"), err["message"])
        self.assertTrue(err["message"].endswith(".wav"))
        self.assertFalse(os.path.exists(err["message"][len("Cannot write: "):]))
        self.assertFalse(track(engine.result("session.getState"), tid)["frozen"])
        self.assertEqual(engine.result("session.getRevision")["revision"], revision)
        self.assertEqual(engine.result("edit.getHistory"), history)

    def test_a_target_that_cannot_be_opened(self):
        project, _ = write_session(self.dir)
        with Engine(env=self.env) as e:
            e.result("session.load", {"path": project})
            self.assert_failed_freeze_changed_nothing(e, os.path.join(project, "under-a-file"))

    def test_a_write_that_fails_removes_the_file(self):
        # The engine may write files of at most 16 KiB. A 20000-frame freeze (160 KB)
        # fails while blocks are written; a 3000-frame one (24 KB) fits the stream's
        # buffer and fails only when the file is completed.
        def limit_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (16384, 16384))

        long_project, _ = write_session(self.dir, "long.qnl")
        os.mkdir(os.path.join(self.dir, "short"))
        short_project, _ = write_session(os.path.join(self.dir, "short"), "short.qnl", end=3000)
        with Engine(env=self.env, preexec_fn=limit_files) as e:
            for project in (long_project, short_project):
                with self.subTest(project=project):
                    e.result("session.load", {"path": project})
                    self.assert_failed_freeze_changed_nothing(e, self.frozen_dir)
                    self.assertEqual(os.listdir(self.frozen_dir), [])


if __name__ == "__main__":
    unittest.main()
