"""A small project whose stretched clips need more audio than the engine may
hold: hundreds of clips of one file, each with a factor of its own (gigabytes
of stretched renderings from a file of kilobytes). The load answers, every clip
it could not make is marked missing and named in the load's `warnings` (none
is silent), every clip it made plays its true stretched audio, the engine's
peak resident memory stays within the stretched audio it may hold at once, and
the engine keeps serving."""

import os
import shutil
import struct
import tempfile
import unittest

from audio_fixtures import audio_clip, read_audio_file, sine, write_project, write_wav
from process_status import status_bytes
from quenlar_client import Engine, address_space_limit

RATE = 44100
FRAMES = 10 * RATE
CLIPS = 200
ADDRESS_SPACE_LIMIT = 1 << 30
MIB = 1 << 20
GIB = 1 << 30
NOT_MADE = ("QNL-SESSION-0006", "Not enough memory for the stretched audio of: ")
# The most stretched audio the engine holds at once (docs/protocol.md).
RENDERING_LIMIT = 1 * GIB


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
                self.assertEqual((w["code"], w["message"]), (NOT_MADE[0], NOT_MADE[1] + path))
            self.assertEqual(e.result("engine.ping", {"nonce": "alive"})["nonce"], "alive")


class StretchedBudgetTest(unittest.TestCase):
    """250 clips of one 20 s stereo file end to end on one track, with factors
    from 0.25 to 4 (about 3.7 GB of renderings), loaded under a 3 GiB
    address-space limit."""

    SECONDS = 20
    CLIPS = 250
    WINDOW = 8192  # frames compared per clip
    INTO = 3000    # from this far into the clip

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-stretched-budget-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.renders = 0

    def render(self, e, start):
        self.renders += 1
        out = os.path.join(self.dir, "render-%d.wav" % self.renders)
        e.result("render.offline", {"outPath": out, "startSample": start, "lengthSamples": self.WINDOW},
                 timeout=120)
        return read_audio_file(out)["channels"]

    @unittest.skipIf(os.environ.get("QUENLAR_SANITIZED") == "1", "the address-space limit is the sanitizer's own")
    def test_every_clip_plays_its_stretch_or_is_named(self):
        frames = self.SECONDS * RATE
        path = os.path.join(self.dir, "take.wav")
        write_wav(path, RATE, [sine(440, RATE, frames), sine(660, RATE, frames, 0.25)], float32=False)
        clips, start = [], 0
        for n in range(self.CLIPS):
            factor = 0.25 + 3.75 * n / (self.CLIPS - 1)  # distinct: no two clips share a rendering
            length = int(round(factor * frames))
            clips.append(dict(audio_clip("c%d" % n, path, start, length), stretch=factor, stretchMode="repitch",
                              origOffsetSamples=0, origLengthSamples=frames))
            start += length
        project = os.path.join(self.dir, "stretched.qnl")
        write_project(project, [{"id": "t", "clips": clips}], rate=RATE)
        self.assertLess(os.path.getsize(project), 100_000)
        cache = {"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")}

        with Engine(env=cache, preexec_fn=address_space_limit(3 * GIB)) as e:
            loaded = e.result("session.load", {"path": project}, timeout=600)
            # The stretched audio held at once, the source, and the engine
            # itself (well under 512 MiB with nothing loaded).
            self.assertLess(status_bytes(e.proc.pid, "VmHWM"), RENDERING_LIMIT + 512 * MIB)
            state = {c["id"]: c for t in loaded["tracks"] for c in t["clips"]}
            missing = {cid for cid, c in state.items() if c["missingAsset"]}
            made = [c for c in clips if c["id"] not in missing]
            self.assertTrue(missing)  # the project needs more than the engine holds
            self.assertTrue(made)
            warned = {w["clipId"]: w for w in loaded["warnings"]}
            self.assertEqual(set(warned), missing)
            for w in warned.values():
                self.assertEqual((w["code"], w["message"]), (NOT_MADE[0], NOT_MADE[1] + path))
            checked = [made[0], made[len(made) // 2], made[-1]]
            played = {c["id"]: self.render(e, c["timelineStartSample"] + self.INTO) for c in checked}

        # Each checked clip against the same clip in a session of its own.
        with Engine(env=cache) as e:
            for clip in checked:
                with self.subTest(clip=clip["id"]):
                    alone = os.path.join(self.dir, clip["id"] + ".qnl")
                    write_project(alone, [{"id": "t", "clips": [dict(clip, timelineStartSample=0)]}], rate=RATE)
                    self.assertEqual(e.result("session.load", {"path": alone})["warnings"], [])
                    want = self.render(e, self.INTO)
                    got = played[clip["id"]]
                    self.assertGreater(max(abs(v) for v in want[0]), 0.1)  # sounding, not silence
                    for c in range(2):
                        diffs = [i for i in range(self.WINDOW) if got[c][i] != want[c][i]]
                        self.assertEqual(diffs[:1], [], "channel %d differs at %d frames" % (c, len(diffs)))



def write_long_wav(path, seconds):
    """A 16-bit stereo WAV of `seconds` repeats of one second of two sines."""
    second = [sine(440, RATE, RATE), sine(660, RATE, RATE, 0.25)]
    frames = struct.pack("<%dh" % (2 * RATE), *(int(round(second[n % 2][n // 2] * 32767)) for n in range(2 * RATE)))
    data = frames * seconds
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 2, RATE, RATE * 4, 4, 16)
    header += b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(header + data)


class StretchedEditsTest(unittest.TestCase):
    """The edits that make stretched audio share the limit with loads: five
    clips of one 3-minute stereo file stretched about 4x take about 250 MB of
    renderings each, so four fit and the fifth does not, until one of the four
    is let go; undo and redo make their renderings within it again, and so
    does a load of another project beside the session it replaces."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-stretched-edits-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def clip(self, state, cid):
        return next(c for t in state["tracks"] for c in t["clips"] if c["id"] == cid)

    def test_a_stretch_past_the_limit_is_refused(self):
        seconds = 180
        frames = seconds * RATE
        path = os.path.join(self.dir, "long.wav")
        write_long_wav(path, seconds)
        factors = [4.0, 3.99, 3.98, 3.97, 3.96]
        rendering = [2 * 4 * round(f * frames) for f in factors]
        self.assertLess(sum(rendering[:4]), RENDERING_LIMIT)
        self.assertGreater(sum(rendering), RENDERING_LIMIT)
        with Engine(env={"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")}) as e:
            track = e.result("session.addTrack", {"name": "t"})["trackId"]
            clips = [e.result("session.addClip", {"trackId": track, "filePath": path,
                                                   "timelineStartSample": 5 * n * frames})["clipId"]
                     for n in range(5)]
            stretch = lambda n, f: e.request("session.setClipStretch", {"clipId": clips[n], "stretch": f},
                                             timeout=120)
            for n in range(4):
                self.assertTrue(stretch(n, factors[n])["ok"])
            # (step, clip, factor, refused, the factors then, None for unstretched)
            steps = [
                ("past the limit", 4, factors[4], True, factors[:4] + [None]),
                ("one let go", 3, 1.0, False, factors[:3] + [None, None]),
                ("in its place", 4, factors[4], False, factors[:3] + [None, factors[4]]),
                ("undo", None, "edit.undo", False, factors[:3] + [None, None]),
                ("undo again", None, "edit.undo", False, factors[:4] + [None]),
                ("redo", None, "edit.redo", False, factors[:3] + [None, None]),
            ]
            for name, n, f, refused, want in steps:
                with self.subTest(step=name):
                    if n is None:
                        answer = e.request(f, {}, timeout=120)
                    else:
                        answer = stretch(n, f)
                    if refused:
                        self.assertEqual((answer["error"]["code"], answer["error"]["message"]),
                                         ("QNL-SESSION-0006", "Not enough memory for this command."))
                    else:
                        self.assertTrue(answer["ok"], answer)
                    state = e.result("session.getState")
                    for k, cid in enumerate(clips):
                        c = self.clip(state, cid)
                        self.assertFalse(c["missingAsset"], cid)
                        self.assertEqual(c["stretch"], want[k] or 1.0, cid)
                        self.assertEqual(c["lengthSamples"], round(want[k] * frames) if want[k] else frames, cid)

            # A project of as much stretched audio again loads whole: the
            # session it replaces holds its renderings until it is in place.
            others = [3.95, 3.94, 3.93, 3.92]
            self.assertLess(sum(2 * 4 * round(f * frames) for f in others), RENDERING_LIMIT)
            project = os.path.join(self.dir, "other.qnl")
            write_project(project, [{"id": "t", "clips": [
                dict(audio_clip("o%d" % n, path, 5 * n * frames, round(f * frames)), stretch=f,
                     stretchMode="repitch", origOffsetSamples=0, origLengthSamples=frames)
                for n, f in enumerate(others)]}], rate=RATE)
            loaded = e.result("session.load", {"path": project}, timeout=300)
            self.assertEqual(loaded["warnings"], [])
            self.assertEqual([(c["stretch"], c["missingAsset"]) for t in loaded["tracks"] for c in t["clips"]],
                             [(f, False) for f in others])


if __name__ == "__main__":
    unittest.main()
