"""Strip silence and conform range through the protocol at 48000 Hz, where the
defaults give a minimum silence M = 3840, a pad P = 240 and fades F = 480."""

import unittest

from rhythm_session import RhythmSessionTest, bad, clips_of, find_clip, forbidden, pulses, unknown

LOUD_WITH_GAP = pulses(48000, [(0, 19200, 0.5), (28800, 48000, 0.5)])


def spans(result, ids):
    return [(find_clip(result, i)["timelineStartSample"], find_clip(result, i)["sourceOffsetSamples"],
             find_clip(result, i)["lengthSamples"]) for i in ids]


class StripSilenceTest(RhythmSessionTest):
    RATE = 48000

    def test_known_gap(self):
        clip = self.audio_clip(LOUD_WITH_GAP, start=1000)
        self.e.result("session.setClipFades", {"clipId": clip, "fadeInSamples": 50, "fadeInShape": "sCurve"})
        before = self.state()
        result = self.applied("session.stripSilence", {"clipId": clip}, "Strip silence")
        # [19200, 28800) is cut; each side keeps P = 240 of it.
        ids = result["clipIds"]
        self.assertEqual(ids[0], clip)
        self.assertEqual(spans(result, ids), [(1000, 0, 19440), (1000 + 28560, 28560, 19440)])
        first, second = (find_clip(result, i) for i in ids)
        self.assertEqual((first["fadeInSamples"], first["fadeInShape"], first["fadeOutSamples"],
                          first["fadeOutShape"]), (50, "sCurve", 480, "linear"))
        self.assertEqual((second["fadeInSamples"], second["fadeInShape"], second["fadeOutSamples"]),
                         (480, "linear", 0))
        self.assertEqual({k: result[k] for k in ("strippedRanges", "removedClips", "fadedEdges", "crossfades")},
                         {"strippedRanges": 1, "removedClips": 0, "fadedEdges": 2, "crossfades": 0})
        self.undone(before)

    def test_silent_clip_is_removed_and_sound_is_left_alone(self):
        silent = self.audio_clip(pulses(4000, []))
        result = self.applied("session.stripSilence", {"clipId": silent}, "Strip silence")
        self.assertEqual((result["clipIds"], result["removedClips"], result["strippedRanges"]), ([], 1, 1))
        self.assertEqual(clips_of(result, self.track), [])
        # Nothing to strip: zeros, and no undo entry, revision or dirty change.
        loud = self.audio_clip(pulses(4000, [(0, 4000, 0.5)]))
        before, history = self.state(), self.history()
        result = self.e.result("session.stripSilence", {"clipId": loud})
        self.assertEqual({k: result[k] for k in ("clipIds", "strippedRanges", "removedClips", "fadedEdges",
                                                 "crossfades")},
                         {"clipIds": [], "strippedRanges": 0, "removedClips": 0, "fadedEdges": 0, "crossfades": 0})
        self.assertEqual(self.state(), before)
        self.assertEqual(self.history(), history)

    def test_nearly_touching_pieces_crossfade(self):
        # With no minimum and no pad, a silent run of 320 samples leaves pieces 320
        # apart; F = 480 >= 320, so the first runs on by 320 + 480 into the second
        # and both fade across the 480 samples they overlap.
        clip = self.audio_clip(pulses(2000, [(0, 640, 0.5), (960, 2000, 0.5)]))
        result = self.applied("session.stripSilence", {"clipId": clip, "minSilenceMs": 0, "padMs": 0},
                              "Strip silence")
        first, second = (find_clip(result, i) for i in result["clipIds"])
        self.assertEqual(spans(result, result["clipIds"]), [(0, 0, 640 + 800), (960, 960, 1040)])
        self.assertEqual((first["fadeOutSamples"], first["fadeOutShape"], second["fadeInSamples"],
                          second["fadeInShape"]), (480, "equalPower", 480, "equalPower"))
        self.assertEqual((result["fadedEdges"], result["crossfades"]), (2, 1))

    def test_every_clip_of_a_track(self):
        a = self.audio_clip(LOUD_WITH_GAP, start=0)
        b = self.audio_clip(LOUD_WITH_GAP, start=100000)
        self.midi_clip([{"startSample": 0, "lengthSamples": 10, "pitch": 60}])
        result = self.applied("session.stripSilence", {"trackId": self.track, "clipId": 5}, "Strip silence")
        self.assertEqual(len(result["clipIds"]), 4)
        self.assertEqual(result["clipIds"][0], a)
        self.assertEqual(result["clipIds"][2], b)
        self.assertEqual(spans(result, result["clipIds"]),
                         [(0, 0, 19440), (28560, 28560, 19440), (100000, 0, 19440), (128560, 28560, 19440)])
        self.assertEqual(result["strippedRanges"], 2)

    def test_refusals(self):
        midi = self.midi_clip([{"startSample": 0, "lengthSamples": 10, "pitch": 60}])
        midi_track = self.track
        audio = self.audio_clip(LOUD_WITH_GAP, track=self.e.result("session.addTrack")["trackId"])
        cases = [
            ({"clipId": "clip-nope"}, unknown("Unknown clip.")),
            ({"clipId": "clip-nope", "trackId": midi_track}, unknown("Unknown clip.")),
            ({"trackId": "track-nope"}, unknown("Unknown track.")),
            ({}, bad("stripSilence requires clipId or trackId.")),
            ({"clipId": 3, "trackId": 4}, bad("stripSilence requires clipId or trackId.")),
            ({"clipId": midi}, forbidden("stripSilence needs an audio clip with media.")),
            ({"trackId": midi_track}, forbidden("stripSilence needs an audio clip with media.")),
            ({"clipId": audio, "threshold": "low"}, bad("stripSilence requires threshold: number.")),
            ({"clipId": "clip-nope", "fadeMs": [1]}, bad("stripSilence requires fadeMs: number.")),
        ]
        for params, expected in cases:
            with self.subTest(params=params):
                self.refused("session.stripSilence", params, expected)


class ConformRangeTest(RhythmSessionTest):
    RATE = 48000

    def clips_at(self, starts, frames=2000, length=300):
        """Audio clips of `length` samples from a source of `frames`, at the given starts."""
        ids = []
        for start in starts:
            ids.append(self.audio_clip(pulses(frames, [(0, frames, 0.25)]), start=start))
            self.e.result("session.trimClip", {"clipId": ids[-1], "edge": "end", "toSample": start + length})
        return ids

    def starts(self, result, ids):
        return [find_clip(result, i)["timelineStartSample"] for i in ids]

    def test_grid_strength_and_groove(self):
        cases = [
            ({}, [0, 1000, 2000]),                        # 1500 is halfway and goes to the later line
            ({"strength": 0.5}, [200, 800, 1750]),
            ({"strength": 7}, [0, 1000, 2000]),            # clamped to 1
            ({"grooveOffsets": [0, 100]}, [0, 1100, 2000]),
            ({"grooveOffsets": ["a", 100.9, None, 0, 0]}, [100, 1000, 2000]),  # numbers only, cut toward zero
            ({"startSample": 0.9, "gridSamples": 1000.7}, [0, 1000, 2000]),
        ]
        for extra, expected in cases:
            with self.subTest(extra=extra):
                ids = self.clips_at([400, 600, 1500])
                before = self.state()
                params = {"trackId": self.track, "startSample": 0, "endSample": 10000, "gridSamples": 1000}
                params.update(extra)
                result = self.applied("session.conformRange", params, "Conform to grid")
                self.assertEqual(self.starts(result, ids), expected)
                self.undone(before)
                for clip in ids:
                    self.e.result("session.removeClip", {"clipId": clip})

    def test_gaps_close_and_joints_fade(self):
        # Clips of 600 moved to 0, 1000 and 2000. Sources of 2000 frames let each
        # run on to the next; sources of 700 run out after 100 more, leaving gaps,
        # and the joints still fade by 500.
        for frames, lengths in ((2000, [1000, 1000, 600]), (700, [700, 700, 600])):
            with self.subTest(frames=frames):
                ids = self.clips_at([400, 600, 1500], frames=frames, length=600)
                result = self.applied("session.conformRange", {
                    "trackId": self.track, "startSample": 0, "endSample": 10000, "gridSamples": 1000,
                    "crossfadeSamples": 500}, "Conform to grid")
                clips = [find_clip(result, i) for i in ids]
                self.assertEqual(self.starts(result, ids), [0, 1000, 2000])
                self.assertEqual([c["lengthSamples"] for c in clips], lengths)
                self.assertEqual([(c["fadeInSamples"], c["fadeOutSamples"]) for c in clips],
                                 [(0, 500), (500, 500), (500, 0)])
                self.assertEqual({c["fadeOutShape"] for c in clips[:2]} | {c["fadeInShape"] for c in clips[1:]},
                                 {"equalPower"})
                for clip in ids:
                    self.e.result("session.removeClip", {"clipId": clip})
        # Fades are held to the shorter clip.
        ids = self.clips_at([0, 1000], length=300)
        result = self.e.result("session.conformRange", {"trackId": self.track, "startSample": 0, "endSample": 5000,
                                                        "gridSamples": 1000, "crossfadeSamples": 500})
        self.assertEqual([(find_clip(result, i)["fadeInSamples"], find_clip(result, i)["fadeOutSamples"])
                          for i in ids], [(0, 300), (300, 0)])

    def test_only_clips_starting_in_the_range_move(self):
        ids = self.clips_at([400, 5600, 9999, 10000])
        result = self.applied("session.conformRange", {"trackId": self.track, "startSample": 5000,
                                                        "endSample": 10000, "gridSamples": 1000}, "Conform to grid")
        self.assertEqual(self.starts(result, ids), [400, 6000, 10000, 10000])
        # An empty range moves nothing, yet it is an edit.
        result = self.applied("session.conformRange", {"trackId": self.track, "startSample": 9000,
                                                        "endSample": 9000, "gridSamples": 1000}, "Conform to grid")
        self.assertEqual(self.starts(result, ids), [400, 6000, 10000, 10000])
        # A groove offset that would land before 0 lands at 0; huge bounds saturate.
        result = self.applied("session.conformRange", {"trackId": self.track, "startSample": -1e300,
                                                        "endSample": 18446744073709551615, "gridSamples": 1000,
                                                        "grooveOffsets": [-1000000]}, "Conform to grid")
        self.assertEqual(self.starts(result, ids), [0, 0, 0, 0])

    def test_refusals(self):
        requires = bad("conformRange requires trackId, startSample, endSample, gridSamples.")
        full = {"trackId": self.track, "startSample": 0, "endSample": 100, "gridSamples": 10}
        cases = [({k: v for k, v in full.items() if k != key}, requires) for key in full]
        cases += [
            (dict(full, trackId=1), requires),
            (dict(full, gridSamples="10"), requires),
            (dict(full, startSample=True), requires),
            (dict(full, trackId="track-nope"), unknown("Unknown track.")),
            (dict(full, trackId="track-nope", gridSamples=0), unknown("Unknown track.")),
            (dict(full, gridSamples=0), forbidden("gridSamples must be positive.")),
            (dict(full, gridSamples=0.9), forbidden("gridSamples must be positive.")),
            (dict(full, gridSamples=-5), forbidden("gridSamples must be positive.")),
            (dict(full, strength="all"), bad("conformRange requires strength: number.")),
            (dict(full, crossfadeSamples=[]), bad("conformRange requires crossfadeSamples: number.")),
            (dict(full, grooveOffsets=5), bad("conformRange requires grooveOffsets: number[].")),
        ]
        for params, expected in cases:
            with self.subTest(params=params):
                self.refused("session.conformRange", params, expected)


if __name__ == "__main__":
    unittest.main()
