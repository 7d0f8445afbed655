"""Range edits through the protocol: cutting a span out of tracks, shifting
clips, and consolidating a span into one new float WAV clip whose audio is
what the clips played."""

import os
import resource
import unittest

from audio_fixtures import read_audio_file
from edit_session import FRAMES, RATE, EditSessionTest, clips_of, find_clip, frame_value

BIG = 2**64 - 1


class RangeEditsTest(EditSessionTest):
    def setUp(self):
        super().setUp()
        self.out = os.path.join(self.dir, "out", "nested")

    def test_refusals(self):
        A = self.trackA
        cases = [
            ("rangeDelete", {"startSample": 0}, "QNL-BRIDGE-0004", "rangeDelete requires startSample, endSample."),
            ("rangeDelete", {"startSample": 0, "endSample": 5.0}, "QNL-BRIDGE-0004",
             "rangeDelete requires startSample, endSample."),
            ("rangeDelete", {"startSample": 5, "endSample": 5}, "QNL-SESSION-0006", "endSample must be after start."),
            ("rangeDelete", {"startSample": BIG, "endSample": 5}, "QNL-SESSION-0006",
             "endSample must be after start."),
            ("shiftClips", {"fromSample": 0}, "QNL-BRIDGE-0004", "shiftClips requires fromSample, deltaSamples."),
            ("shiftClips", {"fromSample": 0, "deltaSamples": 1, "trackId": 7}, "QNL-BRIDGE-0004",
             "shiftClips requires trackId: string."),
            ("shiftClips", {"fromSample": 0, "deltaSamples": BIG}, "QNL-SESSION-0006",
             "Sample position out of range."),
            ("consolidateRange", {"trackId": A, "startSample": 0, "endSample": 10}, "QNL-BRIDGE-0004",
             "consolidateRange requires trackId, startSample, endSample, outDir."),
            ("consolidateRange", {"trackId": "t", "startSample": 0, "endSample": 10, "outDir": self.out},
             "QNL-SESSION-0001", "Unknown track: t"),
            ("consolidateRange", {"trackId": A, "startSample": 10, "endSample": 10, "outDir": self.out},
             "QNL-SESSION-0006", "Invalid consolidate range."),
            ("consolidateRange", {"trackId": A, "startSample": 0, "endSample": 1800 * RATE + 1, "outDir": self.out},
             "QNL-SESSION-0006", "Invalid consolidate range."),
            ("consolidateRange", {"trackId": A, "startSample": -(2**63), "endSample": 2**63 - 1,
                                  "outDir": self.out}, "QNL-SESSION-0006", "Invalid consolidate range."),
        ]
        for method, params, code, message in cases:
            with self.subTest(method=method, params=params):
                self.refused("session." + method, params, code, message)

    def test_consolidate_write_failure_leaves_no_clip(self):
        blocker = os.path.join(self.dir, "file")
        open(blocker, "w").close()
        before = self.state()
        err = self.e.error("session.consolidateRange", {"trackId": self.trackA, "startSample": 0,
                                                         "endSample": 10, "outDir": blocker})
        self.assertEqual(err["code"], "QNL-FILE-0003")
        self.assertTrue(err["message"].startswith("Cannot write: " + blocker + "/consolidated-"), err)
        self.assertEqual(self.state(), before)
        self.assertEqual(self.e.result("edit.getHistory")["undo"], ["Add track", "Add track", "Add clip"])

    @unittest.skipIf(os.environ.get("QUENLAR_SANITIZED") == "1",
                     "a sanitized build aborts on a failed allocation instead of throwing")
    def test_consolidate_that_cannot_get_its_memory_is_refused(self):
        # The longest range allowed (1800 s, two float channels: 635 MB) in an
        # engine that may map only 256 MiB more than it already has.
        with open("/proc/%d/status" % self.e.proc.pid) as f:
            mapped = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        limit = mapped + (256 << 20)
        resource.prlimit(self.e.proc.pid, resource.RLIMIT_AS, (limit, limit))
        self.refused("session.consolidateRange", {"trackId": self.trackA, "startSample": 0,
                                                  "endSample": 1800 * RATE, "outDir": self.out},
                     "QNL-SESSION-0006", "Not enough memory for this command.")
        self.assertFalse(os.path.exists(self.out))
        # The engine serves on, and a range that fits is consolidated under the same limit.
        done = self.applied("session.consolidateRange", {"trackId": self.trackA, "startSample": 0,
                                                         "endSample": 1000, "outDir": self.out}, "Consolidate")
        self.assertTrue(os.path.isfile(done["filePath"]))

    def test_range_delete_carves_the_chosen_tracks(self):
        c, B = self.clip, self.trackB
        other = self.add_clip(B, 0)
        # trackIds holding only ids of no track: nothing is cut, the edit still applies
        r = self.applied("session.rangeDelete", {"startSample": 200, "endSample": 300, "trackIds": ["x"]},
                         "Delete range")
        self.assertEqual(len(clips_of(r, self.trackA)) + len(clips_of(r, B)), 2)
        # only B
        r = self.applied("session.rangeDelete", {"startSample": 200, "endSample": 300, "trackIds": [B, 4]},
                         "Delete range")
        self.assertEqual(len(clips_of(r, self.trackA)), 1)
        left, right = clips_of(r, B)
        self.assertEqual((left["id"], left["lengthSamples"], left["fadeOutSamples"]), (other, 200, 0))
        self.assertEqual([right[k] for k in ("timelineStartSample", "sourceOffsetSamples", "lengthSamples",
                                             "fadeInSamples")], [300, 300, FRAMES - 300, 0])
        # trackIds holding no string: every track; a span that touches a clip only at its end leaves it
        unchanged = self.state()["tracks"]
        r = self.applied("session.rangeDelete", {"startSample": 100 + FRAMES, "endSample": 2000, "trackIds": [1]},
                         "Delete range")
        self.assertEqual(r["tracks"], unchanged)
        # without trackIds: every track; a span covering a clip removes it
        r = self.applied("session.rangeDelete", {"startSample": 250, "endSample": FRAMES}, "Delete range")
        self.assertEqual([x["id"] for x in clips_of(r, B)], [other])
        head, tail = clips_of(r, self.trackA)
        self.assertEqual((head["id"], head["lengthSamples"]), (c, 150))
        self.assertEqual([tail[k] for k in ("timelineStartSample", "sourceOffsetSamples", "lengthSamples")],
                         [FRAMES, FRAMES - 100, 100])

    def test_shift(self):
        c = self.clip
        late = self.add_clip(self.trackA, 5000)
        onB = self.add_clip(self.trackB, 5000)
        r = self.applied("session.shiftClips", {"fromSample": 101, "deltaSamples": -10000}, "Shift clips")
        starts = {cid: find_clip(r, cid)[1]["timelineStartSample"] for cid in (c, late, onB)}
        self.assertEqual(starts, {c: 100, late: 0, onB: 0})
        r = self.applied("session.shiftClips", {"fromSample": 0, "deltaSamples": 7, "trackId": self.trackB},
                         "Shift clips")
        starts = {cid: find_clip(r, cid)[1]["timelineStartSample"] for cid in (c, late, onB)}
        self.assertEqual(starts, {c: 100, late: 0, onB: 7})
        r = self.applied("session.shiftClips", {"fromSample": 0, "deltaSamples": 7, "trackId": "none"},
                         "Shift clips")
        self.assertEqual(find_clip(r, onB)[1]["timelineStartSample"], 7)

    def consolidate(self, start, end):
        r = self.applied("session.consolidateRange", {"trackId": self.trackA, "startSample": start,
                                                       "endSample": end, "outDir": self.out}, "Consolidate")
        path = r["filePath"]
        self.assertTrue(path.startswith(self.out + "/consolidated-") and path.endswith(".wav"), path)
        new = find_clip(r, r["clipId"])[1]
        self.assertEqual([new[k] for k in ("filePath", "timelineStartSample", "sourceOffsetSamples",
                                           "lengthSamples", "gain", "muted")], [path, start, 0, end - start, 1.0,
                                                                                 False])
        audio = read_audio_file(path)
        self.assertEqual((audio["rate"], audio["bits"], audio["float"], len(audio["channels"])), (RATE, 32, True, 2))
        # no metadata: JUCE's writer adds only a JUNK chunk, room it keeps for a 64-bit header
        self.assertEqual(set(audio["chunks"]) - {b"JUNK"}, {b"fmt ", b"data"})
        return r, audio["channels"]

    def test_split_clip_consolidates_bit_identical(self):
        c = self.clip
        for at in (250, 600, 601, 1000):
            c = self.e.result("session.splitClip", {"clipId": c, "atSample": at})["rightClipId"]
        # the span runs 50 samples either side of the clip: silence there
        r, channels = self.consolidate(50, 100 + FRAMES + 50)
        expected = [[0.0] * 50 + [frame_value(ch, n) for n in range(FRAMES)] + [0.0] * 50 for ch in range(2)]
        self.assertEqual(channels, expected)
        self.assertEqual([x["id"] for x in clips_of(r, self.trackA)], [r["clipId"]])
        # undo brings back the pieces; the file stays
        undone = self.e.result("edit.undo")
        self.assertEqual(len(clips_of(undone, self.trackA)), 5)
        self.assertTrue(os.path.exists(r["filePath"]))

    def test_consolidated_gain_and_fades_follow_their_curves(self):
        c = self.clip
        fade_in, fade_out, gain = 100, 64, 0.5
        self.e.result("session.setClipGain", {"clipId": c, "gain": gain})
        self.e.result("session.setClipFades", {"clipId": c, "fadeInSamples": fade_in, "fadeOutSamples": fade_out,
                                               "fadeInShape": "linear", "fadeOutShape": "sCurve"})
        muted = self.add_clip(self.trackA, 2000)
        self.e.result("session.setClipMuted", {"clipId": muted, "muted": True})
        r, channels = self.consolidate(100, 2000 + FRAMES)
        for n in range(FRAMES):
            g = gain
            if n < fade_in:
                g *= n / fade_in
            remaining = FRAMES - n
            if remaining <= fade_out:
                x = remaining / fade_out
                g *= x * x * (3 - 2 * x)
            for ch in range(2):
                self.assertAlmostEqual(channels[ch][n], g * frame_value(ch, n), delta=1e-6)
        # the muted clip is silent in the file and gone from the span
        self.assertEqual(set(channels[0][FRAMES:]), {0.0})
        self.assertEqual([x["id"] for x in clips_of(r, self.trackA)], [r["clipId"]])


if __name__ == "__main__":
    unittest.main()
