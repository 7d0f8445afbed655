"""Grooves through the protocol: measured from MIDI notes and from a swung
click track, applied to straight MIDI notes (applyGroove) and to straight
audio clips (conformRange takes the same offsets), refusals and undo."""

import unittest

from rhythm_session import RhythmSessionTest, bad, find_clip, forbidden, pulses, unknown

INT64_MAX = 2 ** 63 - 1
GRID = 6144
SWING = 1024


def swung_clicks(count, strong=0.8, weak=0.4):
    """Clicks whose onsets fall on k * GRID, the odd ones SWING later and half as
    loud (a click starting at P has its onset at P - 384; see rhythm_session)."""
    spans = []
    for k in range(1, count + 1):
        onset = k * GRID + (SWING if k % 2 else 0)
        spans.append((onset + 384, onset + 384 + 441, weak if k % 2 else strong))
    return pulses((count + 2) * GRID, spans, 2)


def note_list(starts, velocity=100, length=1000):
    return [{"startSample": s, "lengthSamples": length, "pitch": 60, "velocity": velocity} for s in starts]


class GrooveTest(RhythmSessionTest):
    def notes(self, clip):
        return [(n["start"], n["velocity"]) for n in
                self.e.result("session.getClipNotes", {"clipId": clip})["notes"]]

    def test_groove_of_midi_notes(self):
        clip = self.midi_clip([{"startSample": s, "lengthSamples": 100, "pitch": 60, "velocity": v}
                               for s, v in ((0, 100), (7200, 50), (12000, 100), (19200, 50))])
        self.assertEqual(self.analysed("session.extractGroove", {"clipId": clip, "gridSamples": 6000, "slots": 2}), {
            "clipId": clip, "source": "midi", "gridSamples": 6000, "slots": 2, "hits": 4,
            "grooveOffsets": [0, 1200], "grooveVelocities": [1.333, 0.667], "slotHitCounts": [2, 2],
            "swingPercent": 20.0})
        # Slots are held to 1..128 (a fraction cut); one slot has no swing.
        for slots, count, swing in ((0, 1, 0.0), (-3, 1, 0.0), (2.9, 2, 20.0), (500, 128, 20.0)):
            with self.subTest(slots=slots):
                result = self.e.result("session.extractGroove", {"clipId": clip, "gridSamples": 6000,
                                                                  "slots": slots})
                self.assertEqual((result["slots"], len(result["grooveOffsets"]), result["swingPercent"]),
                                 (count, count, swing))
        # Sixteen slots by default: lines 0..3 are slots 0..3.
        result = self.e.result("session.extractGroove", {"clipId": clip, "gridSamples": 6000})
        self.assertEqual(result["grooveOffsets"], [0, 1200, 0, 1200] + [0] * 12)
        self.assertEqual(result["swingPercent"], 20.0)
        # A hit half a step after a line belongs to the next line.
        half = self.midi_clip(note_list([0, 3000]))
        self.assertEqual(self.e.result("session.extractGroove", {"clipId": half, "gridSamples": 6000,
                                                                  "slots": 2})["grooveOffsets"], [0, -3000])

    def test_swung_click_track_onto_straight_notes_and_audio(self):
        clicks = self.audio_clip(swung_clicks(8))
        groove = self.analysed("session.extractGroove", {"clipId": clicks, "gridSamples": GRID, "slots": 2})
        # Odd clicks 1024 late (1024 / 6144 = 16.7 %) at half the level: factors 0.4 / 0.6 and 0.8 / 0.6.
        self.assertEqual(groove, {"clipId": clicks, "source": "audio", "gridSamples": GRID, "slots": 2, "hits": 8,
                                  "grooveOffsets": [0, SWING], "grooveVelocities": [1.333, 0.667],
                                  "slotHitCounts": [4, 4], "swingPercent": 16.7})

        # Straight notes take the swing and the accents.
        straight = [k * GRID for k in range(8)]
        midi = self.midi_clip(note_list(straight))
        before = self.state()
        result = self.applied("session.applyGroove", {
            "clipId": midi, "gridSamples": GRID, "grooveOffsets": groove["grooveOffsets"],
            "grooveVelocities": groove["grooveVelocities"], "velocityStrength": 1}, "Apply groove")
        self.assertEqual((result["clipId"], result["notesMoved"]), (midi, 8))
        # 100 * 1.333 = 133.3, held to 127; 100 * 0.667 = 66.7, rounded to 67.
        self.assertEqual(self.notes(midi), [(s + SWING, 67) if k % 2 else (s, 127) for k, s in enumerate(straight)])
        self.assertEqual(self.e.result("session.extractGroove", {"clipId": midi, "gridSamples": GRID,
                                                                  "slots": 2})["grooveOffsets"], [0, SWING])
        self.undone(before)
        self.assertEqual(self.notes(midi), [(s, 100) for s in straight])

        # Straight audio slices move by the same offsets through conformRange.
        track = self.e.result("session.addTrack", {"name": "slices"})["trackId"]
        for k in range(8):
            self.audio_clip(pulses(2000, [(0, 441, 0.8)]), start=k * GRID, track=track)
        result = self.e.result("session.conformRange", {"trackId": track, "startSample": 0, "endSample": 8 * GRID,
                                                        "gridSamples": GRID,
                                                        "grooveOffsets": groove["grooveOffsets"]})
        starts = [c["timelineStartSample"] for c in next(t for t in result["tracks"] if t["id"] == track)["clips"]]
        self.assertEqual(starts, [k * GRID + (SWING if k % 2 else 0) for k in range(8)])

    def test_application_shares_and_rounding(self):
        straight = [0, 6000, 12000, 18000]
        cases = [
            ({}, [0, 7200, 12000, 19200]),
            ({"strength": 0.5}, [0, 6600, 12000, 18600]),
            ({"strength": 7}, [0, 7200, 12000, 19200]),
            ({"strength": -1}, straight),
            # Quantised first: 6100 to 6000 by half (6050), then half the offset.
            ({"quantizeFirst": 0.5, "strength": 0.5, "at": [100, 6100, 11900, 18000]}, [50, 6650, 11950, 18600]),
        ]
        for extra, expected in cases:
            with self.subTest(extra=extra):
                track = self.e.result("session.addTrack", {"name": "t"})["trackId"]
                clip = self.midi_clip(note_list(extra.pop("at", straight)), track=track)
                self.e.result("session.applyGroove", dict(clipId=clip, gridSamples=6000, grooveOffsets=[0, 1200],
                                                          **extra))
                self.assertEqual([s for s, _ in self.notes(clip)], expected)
        # [1.9] acts as [1]; non-numeric entries are skipped; a negative offset stops at 0.
        for offsets, expected in (([1.9], [1, 6001]), (["x", 1.9, None], [1, 6001]), ([-500], [0, 5500])):
            with self.subTest(offsets=offsets):
                clip = self.midi_clip(note_list([0, 6000]),
                                      track=self.e.result("session.addTrack", {"name": "t"})["trackId"])
                self.e.result("session.applyGroove", {"clipId": clip, "gridSamples": 6000, "grooveOffsets": offsets})
                self.assertEqual([s for s, _ in self.notes(clip)], expected)

    def test_velocities(self):
        # Factors apply by velocityStrength; slots past the factors keep their velocity.
        for extra, expected in (({"grooveVelocities": [1.333, 0]}, [100, 100, 100]),
                                ({"grooveVelocities": [1.333, 0], "velocityStrength": 1}, [127, 1, 127]),
                                ({"grooveVelocities": [0.5], "velocityStrength": 0.5}, [75, 100, 75]),
                                ({"grooveVelocities": [0.5, "x"], "velocityStrength": 1}, [50, 100, 50])):
            with self.subTest(extra=extra):
                clip = self.midi_clip(note_list([0, 6000, 12000]),
                                      track=self.e.result("session.addTrack", {"name": "t"})["trackId"])
                self.e.result("session.applyGroove", dict(clipId=clip, gridSamples=6000, grooveOffsets=[0, 0],
                                                          **extra))
                self.assertEqual([v for _, v in self.notes(clip)], expected)

    def test_nothing_moves_yet_the_edit_is_recorded(self):
        clip = self.midi_clip(note_list([0, 6000, 12000]))
        before = self.notes(clip)
        result = self.applied("session.applyGroove", {
            "clipId": clip, "gridSamples": 6000, "grooveOffsets": [0, 1200], "grooveVelocities": [2, 2],
            "strength": 0, "velocityStrength": 0, "quantizeFirst": 0}, "Apply groove")
        self.assertEqual(result["notesMoved"], 3)
        self.assertEqual(self.notes(clip), before)

    def test_clip_grows_over_moved_notes_and_never_shrinks(self):
        clip = self.midi_clip(note_list([0, 6000], length=1000), length=8000)
        result = self.e.result("session.applyGroove", {"clipId": clip, "gridSamples": 6000,
                                                       "grooveOffsets": [0, 1500]})
        self.assertEqual(find_clip(result, clip)["lengthSamples"], 6000 + 1500 + 1000)
        result = self.e.result("session.applyGroove", {"clipId": clip, "gridSamples": 6000,
                                                       "grooveOffsets": [0, -1500]})
        self.assertEqual(find_clip(result, clip)["lengthSamples"], 8500)

    def test_in_a_batch(self):
        clip = self.midi_clip(note_list([0, 6000]))
        self.e.result("session.applyBatch", {"label": "swing", "ops": [
            {"method": "session.applyGroove", "params": {"clipId": clip, "gridSamples": 6000,
                                                          "grooveOffsets": [0, 600]}},
            {"method": "session.applyGroove", "params": {"clipId": clip, "gridSamples": 6000,
                                                          "grooveOffsets": [0, 600]}}]})
        self.assertEqual([s for s, _ in self.notes(clip)], [0, 7200])
        self.assertEqual(self.history()[-1], "swing")
        self.assertEqual(self.e.error("session.applyBatch", {"ops": [{"method": "session.extractGroove", "params": {
            "clipId": clip, "gridSamples": 6000}}]}),
            bad("applyBatch op 0 is not a batchable mutation: session.extractGroove."))

    def test_request_integers_saturate(self):
        clip = self.midi_clip(note_list([0, 7200]))
        # The largest grid puts every note on line 0 (slot 0).
        result = self.e.result("session.extractGroove", {"clipId": clip, "gridSamples": 2 ** 64 - 1, "slots": 2})
        self.assertEqual((result["gridSamples"], result["grooveOffsets"], result["slotHitCounts"]),
                         (INT64_MAX, [3600, 0], [2, 0]))
        # Moved starts stop at the largest sample position (2^61), where a project
        # reads them back unchanged: undo and redo give the same notes.
        for offsets, expected in (([2 ** 64 - 1], 2 ** 61), ([1e300], 2 ** 61), ([-1e300], 0)):
            with self.subTest(offsets=offsets):
                moved = self.midi_clip(note_list([5]),
                                       track=self.e.result("session.addTrack", {"name": "t"})["trackId"])
                result = self.e.result("session.applyGroove", {"clipId": moved, "gridSamples": 2 ** 64 - 1,
                                                               "grooveOffsets": offsets})
                self.assertEqual(self.notes(moved), [(expected, 100)])
                self.assertEqual(find_clip(result, moved)["lengthSamples"], 2 ** 61 if expected else 48000)
                self.e.result("edit.undo")
                self.assertEqual(self.e.result("edit.redo")["tracks"], result["tracks"])

    def test_extract_refusals(self):
        missing = self.missing_media_clip()
        midi = self.midi_clip(note_list([0, 6000]))
        single = self.midi_clip(note_list([0]))
        short = self.audio_clip(pulses(639, [(256, 639, 1.0)]))
        grid = bad("extractGroove requires gridSamples: positive integer.")
        not_enough = forbidden("Not enough hits in that clip to extract a groove.")
        cases = [
            ({"gridSamples": 6000}, bad("extractGroove requires clipId: string.")),
            ({"clipId": 4, "gridSamples": 6000}, bad("extractGroove requires clipId: string.")),
            ({"clipId": midi}, grid),
            ({"clipId": midi, "gridSamples": 480.0}, grid),
            ({"clipId": midi, "gridSamples": 0}, grid),
            ({"clipId": midi, "gridSamples": -6000}, grid),
            ({"clipId": midi, "gridSamples": "6000"}, grid),
            ({"clipId": "clip-nope", "gridSamples": 0}, grid),
            ({"clipId": "clip-nope", "gridSamples": 6000}, unknown("Unknown clip.")),
            ({"clipId": missing, "gridSamples": 6000},
             forbidden("extractGroove needs a MIDI clip or an audio clip with media.")),
            ({"clipId": single, "gridSamples": 6000}, not_enough),
            ({"clipId": short, "gridSamples": 6000}, not_enough),
            ({"clipId": midi, "gridSamples": 6000, "slots": "4"}, bad("extractGroove requires slots: number.")),
            ({"clipId": short, "gridSamples": 6000, "sensitivity": True},
             bad("extractGroove requires sensitivity: number.")),
        ]
        for params, expected in cases:
            with self.subTest(params=params):
                self.refused("session.extractGroove", params, expected)

    def test_apply_refusals(self):
        midi = self.midi_clip(note_list([0, 6000]))
        audio = self.audio_clip(pulses(5000, [(1000, 2000, 0.5)]))
        offsets = [0, 1200]
        grid = bad("applyGroove requires gridSamples: positive integer.")
        array = bad("applyGroove requires a non-empty grooveOffsets array (take it from session.extractGroove).")
        cases = [
            ({"gridSamples": 6000, "grooveOffsets": offsets}, bad("applyGroove requires clipId: string.")),
            ({"clipId": midi, "grooveOffsets": offsets}, grid),
            ({"clipId": midi, "gridSamples": 480.0, "grooveOffsets": offsets}, grid),
            ({"clipId": midi, "gridSamples": 0, "grooveOffsets": offsets}, grid),
            ({"clipId": midi, "gridSamples": 6000}, array),
            ({"clipId": midi, "gridSamples": 6000, "grooveOffsets": []}, array),
            ({"clipId": midi, "gridSamples": 6000, "grooveOffsets": 1200}, array),
            ({"clipId": "clip-nope", "gridSamples": 6000, "grooveOffsets": ["a"]}, unknown("Unknown clip.")),
            ({"clipId": audio, "gridSamples": 6000, "grooveOffsets": offsets},
             forbidden("applyGroove works on MIDI clips; conform audio slices with session.conformRange "
                       "(it takes the same grooveOffsets).")),
            ({"clipId": midi, "gridSamples": 6000, "grooveOffsets": ["a", True]}, bad("grooveOffsets held no numbers.")),
            ({"clipId": midi, "gridSamples": 6000, "grooveOffsets": offsets, "grooveVelocities": 1.2},
             bad("applyGroove requires grooveVelocities: number[].")),
        ]
        for key in ("strength", "velocityStrength", "quantizeFirst"):
            cases.append(({"clipId": midi, "gridSamples": 6000, "grooveOffsets": offsets, key: "full"},
                          bad("applyGroove requires %s: number." % key)))
        for params, expected in cases:
            with self.subTest(params=params):
                self.refused("session.applyGroove", params, expected)


if __name__ == "__main__":
    unittest.main()
