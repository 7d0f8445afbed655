"""Audio the session no longer names is let go, whatever edit made it: an
import, a reversed or consolidated clip, a stretched clip's file and its
rendering, a frozen track. The engine keeps no
copy for the undo history, so a step back reads the file again: it plays
exactly the samples it played before, after an undo and after a redo and undo;
and with the file moved away the clip comes back missing (the frozen track
unfrozen), which a copy kept in memory would have hidden."""

import os
import shutil
import unittest

from audio_fixtures import read_audio_file
from edit_session import FRAMES, EditSessionTest, f32, frame_value

AT = 5000  # where the clips under test start: after the fixture's clip at 100


def fixture(reverse=False):
    """The fixture's samples, planar, as float32 values (back to front when reversed)."""
    order = range(FRAMES - 1, -1, -1) if reverse else range(FRAMES)
    return [[f32(frame_value(c, n)) for n in order] for c in range(2)]


class ReleasedAudioTest(EditSessionTest):
    def setUp(self):
        super().setUp()
        self.made = os.path.join(self.dir, "made")
        self.renders = 0

    def played(self):
        """What the session plays over the clip under test: [AT, AT + FRAMES) of
        an offline render (a 32-bit float WAV of the mix; one clip at unity
        gain, centred, plays its samples unchanged)."""
        self.renders += 1
        out = os.path.join(self.dir, "render-%d.wav" % self.renders)
        self.e.result("render.offline", {"outPath": out, "startSample": AT, "lengthSamples": FRAMES})
        return read_audio_file(out)["channels"]

    def assert_plays(self, want, step):
        got = self.played()
        for c in range(2):
            diffs = [n for n in range(FRAMES) if got[c][n] != want[c][n]]
            self.assertEqual(diffs[:1], [], "%s: channel %d differs at %d frames" % (step, c, len(diffs)))

    # Each kind: the edit that makes audio, giving its file's path, the samples
    # it plays, an edit after which the session no longer names the file, and
    # whether a state plays the file's audio.
    def clip_plays(self, path):
        def plays(state):
            clips = [c for t in state["tracks"] for c in t["clips"] if c.get("filePath") == path]
            return bool(clips) and not any(c["missingAsset"] for c in clips)
        return plays

    def removing(self, clip):
        return lambda: self.e.result("session.removeClip", {"clipId": clip})

    def import_file(self):
        path = os.path.join(self.dir, "copy.wav")
        shutil.copyfile(self.wav, path)
        clip = self.add_clip(self.trackB, AT, filePath=path)
        return path, fixture(), self.removing(clip), self.clip_plays(path)

    def reverse(self):
        clip = self.add_clip(self.trackB, AT)
        path = self.e.result("session.reverseClip", {"clipId": clip, "outDir": self.made})["filePath"]
        return path, fixture(reverse=True), self.removing(clip), self.clip_plays(path)

    def consolidate(self):
        self.add_clip(self.trackB, AT)
        result = self.e.result("session.consolidateRange", {"trackId": self.trackB, "startSample": AT,
                                                             "endSample": AT + FRAMES, "outDir": self.made})
        return result["filePath"], fixture(), self.removing(result["clipId"]), self.clip_plays(result["filePath"])

    def stretch(self):
        # The file's audio and its rendering; what the rendering plays is taken
        # from the render right after the stretch.
        path = os.path.join(self.dir, "stretched.wav")
        shutil.copyfile(self.wav, path)
        clip = self.add_clip(self.trackB, AT, filePath=path)
        self.e.result("session.setClipStretch", {"clipId": clip, "stretch": 1.5, "mode": "repitch"})
        return path, None, self.removing(clip), self.clip_plays(path)

    def freeze(self):
        self.add_clip(self.trackB, AT)
        path = self.e.result("session.freezeTrack", {"trackId": self.trackB, "outDir": self.made})["frozenPath"]
        # A frozen track whose file cannot be read comes back unfrozen.
        plays = lambda state: next(t for t in state["tracks"] if t["id"] == self.trackB)["frozen"]
        return path, fixture(), lambda: self.e.result("session.unfreezeTrack", {"trackId": self.trackB}), plays

    def test_let_go_audio_is_read_again_on_undo_and_redo(self):
        for name, make in (("import", self.import_file), ("reverse", self.reverse),
                           ("consolidate", self.consolidate), ("stretch", self.stretch), ("freeze", self.freeze)):
            with self.subTest(name):
                self.e.result("session.clear")
                self.trackB = self.e.result("session.addTrack", {"name": "B"})["trackId"]
                path, want, leave, plays = make()
                self.assertTrue(plays(self.state()))
                if want is None:
                    want = self.played()
                    self.assertTrue(any(want[0]), "the stretched clip plays silence")
                self.assert_plays(want, "made")
                leave()

                # Nothing names the file now; undo reads it again: the same samples.
                self.assertTrue(plays(self.e.result("edit.undo")))
                self.assert_plays(want, "undo")
                # Forward (the file let go again) and back once more.
                self.e.result("edit.redo")
                self.assertFalse(plays(self.state()))
                self.assertTrue(plays(self.e.result("edit.undo")))
                self.assert_plays(want, "redo and undo")

                # The audio was let go, not kept aside: without its file a step
                # back cannot play it.
                self.e.result("edit.redo")
                os.rename(path, path + ".away")
                self.assertFalse(plays(self.e.result("edit.undo")), "the audio was kept after the session let go of it")


if __name__ == "__main__":
    unittest.main()
