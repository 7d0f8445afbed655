"""What the undo history keeps in memory: runs of undoable stretches of a long
clip, and cycles of "session.clear" and an import of a long file, leave the
engine's resident memory near what the session itself plays, while every step
back still gives the audio and lengths from before."""

import math
import os
import struct
import unittest

from edit_session import RATE, EditSessionTest, find_clip

MB = 1024 * 1024


def memory_mb(pid):
    """VmRSS of the process, in MiB."""
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024.0


def write_long_wav(path, seconds):
    """A stereo 16-bit WAV of `seconds` at RATE: a 441 Hz sine on the left and
    its negation on the right, one period (100 frames) repeated."""
    frames = seconds * RATE
    period = bytearray()
    for n in range(100):
        v = int(round(0.5 * 32767 * math.sin(2 * math.pi * n / 100)))
        period += struct.pack("<hh", v, -v)
    data = bytes(period) * (frames // 100)
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 2, RATE, RATE * 4, 4, 16)
    header += b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(header)
        f.write(data)
    return frames


def stretched_length(n, r):
    """round(r x n), halves away from zero, at least 1."""
    return max(1, int(r * n + 0.5))


class HistoryMemoryTest(EditSessionTest):
    def test_a_hundred_stretches_of_a_long_clip_keep_a_bounded_set_of_renderings(self):
        seconds = 60
        path = os.path.join(self.dir, "long.wav")
        frames = write_long_wav(path, seconds)
        decoded_mb = frames * 2 * 4 / MB
        clip = self.add_clip(self.trackB, 0, filePath=path)
        base = memory_mb(self.e.proc.pid)

        # Every factor different (equal ones would share one rendering), 0.5 up
        # to under 2: a rendering is at most twice the source.
        edits = 100
        applied = []
        for i in range(edits):
            r = 0.5 + i * 1.5 / edits
            result = self.e.result("session.setClipStretch", {"clipId": clip, "stretch": r, "mode": "repitch"},
                                   timeout=120)
            self.assertEqual(result["lengthSamples"], stretched_length(frames, r))
            applied.append(r)
        self.assertEqual(self.e.result("edit.getHistory")["undo"], ["Stretch clip"] * edits)  # the limit: 100
        # The session plays one rendering; the engine keeps the newest others
        # within 256 MiB, and a few more may be on their way out. One kept per
        # edit would be a hundred renderings (far over the bound).
        bound = base + 256 + 4 * 2.0 * decoded_mb
        self.assertLess(bound, base + edits * decoded_mb / 4)
        self.assertLess(memory_mb(self.e.proc.pid), bound)

        # Stepping back renders each earlier factor again: the lengths follow
        # the history, and the clip plays audio (not missing).
        for back in range(1, 4):
            undone = self.e.result("edit.undo", timeout=120)
            self.assertEqual(undone["undone"], "Stretch clip")
            _, state_clip = find_clip(undone, clip)
            self.assertEqual(state_clip["stretch"], applied[-1 - back])
            self.assertEqual(state_clip["lengthSamples"], stretched_length(frames, applied[-1 - back]))
            self.assertFalse(state_clip["missingAsset"])
        redone = self.e.result("edit.redo", timeout=120)
        _, state_clip = find_clip(redone, clip)
        self.assertEqual(state_clip["lengthSamples"], stretched_length(frames, applied[-3]))
        self.assertLess(memory_mb(self.e.proc.pid), bound)

    def test_clear_and_import_cycles_of_a_long_file_stay_flat(self):
        seconds = 180  # decoded: 2 x 7,938,000 floats, about 61 MiB, held in memory
        path = os.path.join(self.dir, "song.wav")
        frames = write_long_wav(path, seconds)
        decoded_mb = frames * 2 * 4 / MB
        cycles = 10

        def cycle():
            self.e.result("session.clear", timeout=120)
            track = self.e.result("session.addTrack", {"name": "song"})["trackId"]
            clip = self.e.result("session.addClip", {"trackId": track, "filePath": path, "timelineStartSample": 0},
                                 timeout=120)["clipId"]
            _, state_clip = find_clip(self.state(), clip)
            self.assertEqual(state_clip["lengthSamples"], frames)
            self.assertFalse(state_clip["missingAsset"])

        cycle()
        first = memory_mb(self.e.proc.pid)
        for _ in range(cycles - 1):
            cycle()
        # Each earlier session's audio kept would add a decoded copy per cycle.
        bound = first + 1.5 * decoded_mb
        self.assertLess(bound, first + (cycles - 1) * decoded_mb / 2)
        self.assertLess(memory_mb(self.e.proc.pid), bound)

        # The history still goes back through every cycle: undoing the last
        # import and clear gives the previous cycle's clip, its audio read again.
        labels = self.e.result("edit.getHistory")["undo"]
        self.assertEqual(labels.count("New project"), cycles)
        for _ in range(3):  # the add of the clip, of the track, the clear
            state = self.e.result("edit.undo", timeout=120)
        clips = [c for t in state["tracks"] for c in t["clips"]]
        self.assertEqual([(c["lengthSamples"], c["missingAsset"]) for c in clips], [(frames, False)])
        self.assertLess(memory_mb(self.e.proc.pid), bound + decoded_mb)

    @unittest.skipIf(os.environ.get("QUENLAR_SANITIZED") == "1",
                     "a sanitized build keeps freed memory in its quarantine, so the resident memory "
                     "does not show what the engine lets go")
    def test_audio_no_longer_named_is_let_go_whatever_edit_made_it(self):
        seconds = 60
        path = os.path.join(self.dir, "long.wav")
        frames = write_long_wav(path, seconds)
        decoded_mb = frames * 2 * 4 / MB
        out = os.path.join(self.dir, "made")
        clip = self.add_clip(self.trackB, 0, filePath=path)
        base = memory_mb(self.e.proc.pid)
        # The session plays one reversed copy at a time; each copy kept would
        # add a decoded clip's worth per edit.
        reverses = 8
        for _ in range(reverses):
            reversed_path = self.e.result("session.reverseClip", {"clipId": clip, "outDir": out},
                                          timeout=120)["filePath"]
        bound = base + 2.5 * decoded_mb
        self.assertLess(bound, base + reverses * decoded_mb / 2)
        self.assertLess(memory_mb(self.e.proc.pid), bound)

        # Imports of other files, each removed again: nothing is left of them.
        imports = 4
        for k in range(imports):
            other = os.path.join(self.dir, "other-%d.wav" % k)
            write_long_wav(other, seconds)
            added = self.add_clip(self.trackA, 0, filePath=other)
            self.e.result("session.removeClip", {"clipId": added})
        self.assertLess(memory_mb(self.e.proc.pid), bound)

        # The clip still plays its last reversed copy.
        _, state_clip = find_clip(self.state(), clip)
        self.assertEqual((state_clip["filePath"], state_clip["missingAsset"]), (reversed_path, False))


if __name__ == "__main__":
    unittest.main()
