"""Crossfading two neighbouring clips through the protocol: the refusals, how
far each clip grows into the other, and what the joined clips play."""

import math
import os
import unittest

from audio_fixtures import write_wav
from edit_session import RATE, EditSessionTest, clips_of, find_clip

DC_FRAMES = 2000


class CrossfadeTest(EditSessionTest):
    def setUp(self):
        super().setUp()
        self.dc = os.path.join(self.dir, "dc.wav")
        write_wav(self.dc, RATE, [[0.5] * DC_FRAMES, [0.5] * DC_FRAMES], float32=True)
        self.C = self.e.result("session.addTrack", {"name": "C"})["trackId"]

    def dc_clip(self, start, offset, length):
        """A clip of the DC file at `start` playing [offset, offset + length) of it."""
        clip = self.add_clip(self.C, start, filePath=self.dc)
        if offset:
            self.e.result("session.trimClip", {"clipId": clip, "edge": "start", "toSample": start + offset})
            self.e.result("session.moveClip", {"clipId": clip, "timelineStartSample": start})
        self.e.result("session.trimClip", {"clipId": clip, "edge": "end", "toSample": start + length})
        return clip

    def spans(self, *clips):
        state = self.state()
        return [tuple(find_clip(state, c)[1][k] for k in ("timelineStartSample", "sourceOffsetSamples",
                                                         "lengthSamples", "fadeInSamples", "fadeOutSamples"))
                for c in clips]

    def crossfade(self, params, crossfade, requested):
        r = self.applied("session.crossfadeClips", params, "Crossfade clips")
        self.assertEqual((r["crossfadeSamples"], r["requestedSamples"]), (crossfade, requested))
        return r

    def test_refusals(self):
        left = self.dc_clip(0, 0, 1000)
        right = self.dc_clip(1000, 0, 1000)
        midi = self.e.result("session.addMidiClip", {"trackId": self.trackB, "timelineStartSample": 3000,
                                                     "lengthSamples": 100})["clipId"]
        cases = [
            ({}, "QNL-BRIDGE-0004", "crossfadeClips requires clipId: string."),
            ({"clipId": "x"}, "QNL-SESSION-0001", "Unknown clip."),
            ({"clipId": left, "rightClipId": 5}, "QNL-BRIDGE-0004", "rightClipId must be a string."),
            ({"clipId": left, "rightClipId": self.clip}, "QNL-SESSION-0001",
             "Unknown rightClipId, or it is on another track."),
            ({"clipId": right}, "QNL-SESSION-0006", "No neighboring clip to crossfade with."),
            ({"clipId": left, "rightClipId": left}, "QNL-SESSION-0006", "No neighboring clip to crossfade with."),
            ({"clipId": left, "shape": 1}, "QNL-BRIDGE-0004", "shape must be a string."),
            ({"clipId": left, "shape": "cosine"}, "QNL-SESSION-0006", "Unknown crossfade shape."),
            ({"clipId": left, "startSample": 900}, "QNL-BRIDGE-0004",
             "startSample and endSample must both be integers."),
            ({"clipId": left, "startSample": 900, "endSample": 1100.0}, "QNL-BRIDGE-0004",
             "startSample and endSample must both be integers."),
            ({"clipId": left, "lengthSamples": "200"}, "QNL-BRIDGE-0004", "lengthSamples must be an integer."),
            # Touching clips need a length or a span.
            ({"clipId": left}, "QNL-SESSION-0006", "Crossfade length must be greater than zero."),
            ({"clipId": left, "startSample": 1100, "endSample": 900}, "QNL-SESSION-0006",
             "Crossfade length must be greater than zero."),
            ({"clipId": left, "lengthSamples": -4}, "QNL-SESSION-0006",
             "Crossfade length must be greater than zero."),
            # The right clip starts at its file's start: nothing lets it grow back; the left
            # one may grow, but only past the right one's start.
            ({"clipId": left, "startSample": 500, "endSample": 1000}, "QNL-SESSION-0006",
             "Not enough source material past the clip edges to overlap them for a crossfade."),
        ]
        for params, code, message in cases:
            with self.subTest(params=params):
                self.refused("session.crossfadeClips", params, code, message)
        self.e.result("session.moveClip", {"clipId": midi, "timelineStartSample": 1500, "toTrackId": self.C})
        self.refused("session.crossfadeClips", {"clipId": left, "rightClipId": midi, "lengthSamples": 10},
                     "QNL-SESSION-0006", "Crossfade needs two audio clips.")
        # Nothing beyond either edge: the left clip ends at its file's end, the right starts at its file's start.
        end = self.dc_clip(5000, DC_FRAMES - 1000, 1000)
        start = self.dc_clip(6000, 0, 1000)
        self.refused("session.crossfadeClips", {"clipId": end, "lengthSamples": 200}, "QNL-SESSION-0006",
                     "Not enough source material past the clip edges to overlap them for a crossfade.")
        self.assertEqual(self.spans(end, start), [(5000, 1000, 1000, 0, 0), (6000, 0, 1000, 0, 0)])

    def test_extensions_within_the_span(self):
        # Left [0, 1000) with 500 source frames after it; right [1000, 2000) at offset 300.
        left = self.dc_clip(0, 500, 1000)
        right = self.dc_clip(1000, 300, 1000)
        before = self.spans(left, right)
        self.assertEqual(before, [(0, 500, 1000, 0, 0), (1000, 300, 1000, 0, 0)])
        cases = [  # params, crossfade, requested, spans after
            ({"lengthSamples": 200}, 200, 200, [(0, 500, 1100, 0, 200), (900, 200, 1100, 200, 0)]),
            ({"lengthSamples": 1000}, 800, 1000, [(0, 500, 1500, 0, 800), (700, 0, 1300, 800, 0)]),
            ({"startSample": 990, "endSample": 1030}, 40, 40, [(0, 500, 1030, 0, 40), (990, 290, 1010, 40, 0)]),
        ]
        for params, crossfade, requested, after in cases:
            with self.subTest(params=params):
                r = self.crossfade(dict(params, clipId=left), crossfade, requested)
                self.assertEqual((r["leftClipId"], r["rightClipId"]), (left, right))
                self.assertEqual(self.spans(left, right), after)
                self.assertEqual(find_clip(r, left)[1]["fadeOutShape"], "equalPower")
                self.e.result("edit.undo")
                self.assertEqual(self.spans(left, right), before)

    def test_gap_is_bridged_from_both_sides(self):
        # [0, 1000) and [1400, 2000) without span parameters: N = 400 over [1000, 1400).
        left = self.dc_clip(0, 0, 1000)
        for offset, crossfade in ((400, 400), (100, 100)):
            with self.subTest(offset=offset):
                right = self.dc_clip(1400, offset, 600)
                # Named from the right: a partner before the clip is the left one.
                r = self.crossfade({"clipId": right, "rightClipId": left, "shape": "sCurve"}, crossfade, 400)
                self.assertEqual((r["leftClipId"], r["rightClipId"]), (left, right))
                left_after, right_after = self.spans(left, right)
                self.assertEqual(left_after[2], 1400)
                self.assertEqual(right_after[:3], (1400 - offset, 0, 600 + offset))
                self.e.result("edit.undo")
                self.e.result("session.removeClip", {"clipId": right})
        # 100 frames beyond each edge cannot bridge a gap of 400.
        self.e.result("session.removeClip", {"clipId": left})
        short = self.dc_clip(0, DC_FRAMES - 1100, 1000)
        self.dc_clip(1400, 100, 600)
        self.refused("session.crossfadeClips", {"clipId": short}, "QNL-SESSION-0006",
                     "Not enough source material past the clip edges to overlap them for a crossfade.")

    def test_linear_crossfade_of_equal_levels_is_constant(self):
        left = self.dc_clip(0, 0, 1000)
        self.dc_clip(1000, 1000, 1000)
        self.crossfade({"clipId": left, "lengthSamples": 200, "shape": "linear"}, 200, 200)
        for channel in self.read_back(self.C, 0, 2000):
            for n, v in enumerate(channel):
                self.assertAlmostEqual(v, 0.5, delta=1e-6, msg=n)
        # Equal power sums correlated signals to sqrt(2) x 0.5 at the middle of the fade.
        self.e.result("edit.undo")
        self.crossfade({"clipId": left, "lengthSamples": 200}, 200, 200)
        middle = self.read_back(self.C, 0, 2000)[0][1000]
        self.assertAlmostEqual(middle, 0.5 * math.sqrt(2), delta=1e-5)


if __name__ == "__main__":
    unittest.main()
