"""An asset is its file as it is on disk. A file replaced or rewritten while a
clip still plays its old audio is read anew by the next import of it (however
the path is spelled), by a load of a project naming it and by an undo or redo
of a clip made from the new file; the clip made earlier keeps the audio it had.
An undo brings a clip back with the audio it played, never with whatever the
file holds now: from memory while another clip still shares it, from its asset
cache file while that is on disk (a compressed file's decoded samples, or any
file above the streaming threshold), and otherwise missing, with a warning
naming the clip in the undo's answer."""

import os
import subprocess
import unittest

from audio_fixtures import read_audio_file, write_wav
from edit_session import RATE, EditSessionTest

OLD = 1000   # frames of the first take
NEW = 2000   # frames of the take that replaces it: twice as long
AT = 5000    # where the clips under test start, after the fixture's clip at 100


def take(level, frames):
    """A stereo float take of DC at `level` (exact in float32 and in 16-bit FLAC)."""
    return [[level] * frames, [-level] * frames]


def replace(path, level, frames, in_place):
    """The take at path becomes another: rewritten in place (same inode) or a
    new file renamed over it (another inode)."""
    if in_place:
        write_wav(path, RATE, take(level, frames), float32=True)
        return
    write_wav(path + ".new.wav", RATE, take(level, frames), float32=True)
    os.replace(path + ".new.wav", path)


class ReplacedFilesTest(EditSessionTest):

    def setUp(self):
        super().setUp()
        self.renders = 0
        self.take = os.path.join(self.dir, "take.wav")
        write_wav(self.take, RATE, take(0.5, OLD), float32=True)

    def played(self, start, frames):
        """The mix over [start, start + frames): each clip under test plays
        alone there, at unity gain, centred, so its samples come out as they are."""
        self.renders += 1
        out = os.path.join(self.dir, "render-%d.wav" % self.renders)
        self.e.result("render.offline", {"outPath": out, "startSample": start, "lengthSamples": frames})
        return read_audio_file(out)["channels"]

    def assert_level(self, start, frames, level, step):
        got = self.played(start, frames)
        for c, want in enumerate((level, -level)):
            off = [n for n in range(frames) if abs(got[c][n] - want) > 1e-4]
            self.assertEqual(off[:1], [], "%s: channel %d is not %g at %d frames" % (step, c, want, len(off)))

    def clip_state(self, state, clip_id):
        return next(c for t in state["tracks"] for c in t["clips"] if c["id"] == clip_id)

    def test_a_replaced_file_is_read_anew_by_imports_loads_and_undo(self):
        spellings = (self.take, os.path.join(self.dir, ".", "take.wav"), os.path.join(self.dir, "..",
                     os.path.basename(self.dir), "take.wav"))
        for in_place in (False, True):
            with self.subTest(in_place=in_place):
                self.e.result("session.clear")
                write_wav(self.take, RATE, take(0.5, OLD), float32=True)
                track = self.e.result("session.addTrack", {"name": "T"})["trackId"]
                first = self.e.result("session.addClip", {"trackId": track, "filePath": self.take,
                                                          "timelineStartSample": 0})
                self.assertEqual(first["assetLengthSamples"], OLD)
                replace(self.take, 0.25, NEW, in_place)

                # Every spelling of the path now reads the new take; the first
                # clip keeps the audio it was made with.
                for n, path in enumerate(spellings):
                    other = self.e.result("session.addTrack", {"name": "N%d" % n})["trackId"]
                    added = self.e.result("session.addClip", {"trackId": other, "filePath": path,
                                                              "timelineStartSample": AT * (n + 1)})
                    self.assertEqual(added["assetLengthSamples"], NEW, path)
                    self.assert_level(AT * (n + 1), NEW, 0.25, "import of %s" % path)
                self.assert_level(0, OLD, 0.5, "the clip made before")

                # Back before the last import and forward again: the new take.
                self.e.result("edit.undo")
                redone = self.e.result("edit.redo")
                self.assertEqual(redone["warnings"], [])
                self.assert_level(AT * len(spellings), NEW, 0.25, "redo of the last import")

                # A saved project loaded again (a revert) reads the file as it is.
                project = os.path.join(self.dir, "p.qnlp")
                self.e.result("session.save", {"path": project})
                replace(self.take, -0.125, NEW, in_place)
                loaded = self.e.result("session.load", {"path": project})
                self.assertEqual(loaded["warnings"], [])
                for n in range(len(spellings)):
                    self.assert_level(AT * (n + 1), NEW, -0.125, "revert, clip %d" % n)
                self.assert_level(0, OLD, -0.125, "revert, the first clip")

    def undo_removal_after(self, change, path, keep_sharer):
        """Adds a clip of path (and, with keep_sharer, a second one that stays),
        removes the first, changes the file, and undoes the removal: the undo's
        answer and the clip's state."""
        self.e.result("session.clear")
        track = self.e.result("session.addTrack", {"name": "T"})["trackId"]
        clip = self.e.result("session.addClip", {"trackId": track, "filePath": path,
                                                 "timelineStartSample": AT})["clipId"]
        if keep_sharer:
            other = self.e.result("session.addTrack", {"name": "S"})["trackId"]
            self.e.result("session.addClip", {"trackId": other, "filePath": path, "timelineStartSample": 4 * AT})
        before = self.played(AT, OLD)
        self.e.result("session.removeClip", {"clipId": clip})
        change(path)
        undone = self.e.result("edit.undo")
        return clip, undone, before

    def test_undo_brings_back_the_clips_own_audio_or_a_missing_clip_with_a_warning(self):
        flac = os.path.join(self.dir, "take.flac")

        def rewrite(path):
            if path.endswith(".flac"):
                write_wav(path + ".wav", RATE, take(0.25, NEW), float32=False)
                subprocess.run(["sox", path + ".wav", path], check=True)
            else:
                replace(path, 0.25, NEW, in_place=True)

        # (file, change, another clip keeps the audio, the clip's own audio comes back)
        cases = (
            ("wav", rewrite, True, True),                   # shared in memory
            ("flac", rewrite, False, True),                 # its decoded samples stay in the cache folder
            ("wav", rewrite, False, False),                 # small and uncompressed: nothing kept
            ("wav", os.remove, False, False),               # the file is gone
            ("flac", os.remove, False, True),               # gone, but its decoded samples are not
        )
        for kind, change, shared, own in cases:
            with self.subTest(kind=kind, change=change.__name__, shared=shared):
                if kind == "flac":
                    write_wav(flac + ".wav", RATE, take(0.5, OLD), float32=False)
                    subprocess.run(["sox", flac + ".wav", flac], check=True)
                    path = flac
                else:
                    path = self.take
                    write_wav(path, RATE, take(0.5, OLD), float32=True)
                clip, undone, before = self.undo_removal_after(change, path, shared)
                state = self.clip_state(undone, clip)
                if own:
                    self.assertFalse(state["missingAsset"])
                    self.assertEqual(undone["warnings"], [])
                    self.assertEqual(self.played(AT, OLD), before)
                    self.assert_level(AT, OLD, 0.5, "undo")
                else:
                    self.assertTrue(state["missingAsset"])
                    self.assertEqual([(w["code"], w["clipId"]) for w in undone["warnings"]],
                                     [("QNL-FILE-0001", clip)])
                    self.assertIn(path, undone["warnings"][0]["message"])
                    self.assert_level(AT, OLD, 0.0, "undo of a clip whose audio is gone")


class ReplacedFilesAboveThresholdTest(ReplacedFilesTest):
    """Every asset streams from its cache file: an undo maps the file's old
    samples again, whatever the source holds now."""
    engine_env = {"QUENLAR_STREAM_THRESHOLD_MB": "0"}

    def test_undo_brings_back_the_clips_own_audio_or_a_missing_clip_with_a_warning(self):
        for change in (lambda p: replace(p, 0.25, NEW, in_place=True), os.remove):
            with self.subTest(change=change):
                write_wav(self.take, RATE, take(0.5, OLD), float32=True)
                clip, undone, before = self.undo_removal_after(change, self.take, False)
                self.assertFalse(self.clip_state(undone, clip)["missingAsset"])
                self.assertEqual(undone["warnings"], [])
                self.assertEqual(self.played(AT, OLD), before)
                self.assert_level(AT, OLD, 0.5, "undo")


if __name__ == "__main__":
    unittest.main()
