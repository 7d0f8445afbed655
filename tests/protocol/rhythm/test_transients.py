"""Transients, tempo and separation at transients through the protocol, on
pulse files whose onsets follow from the frame arithmetic (see rhythm_session)."""

import unittest

from rhythm_session import (RhythmSessionTest, bad, error, find_clip, forbidden, pulses, unknown,
                            clips_of)

# Three pulses of 2560 samples; onsets 384 before each.
THREE = pulses(40960, [(10240, 12800, 0.5), (20480, 23040, 0.5), (30720, 33280, 0.5)])
THREE_ONSETS = [10240 - 384, 20480 - 384, 30720 - 384]
METHODS = ("session.detectTransients", "session.detectTempo", "session.separateAtTransients")


def click_track(interval, count, channels=2):
    """Clicks of 441 samples whose onsets fall on k * interval (interval a multiple of 128)."""
    spans = [(k * interval + 384, k * interval + 384 + 441, 0.8) for k in range(1, count + 1)]
    return pulses((count + 2) * interval, spans, channels)


class TransientTest(RhythmSessionTest):
    def test_exact_transients_relative_to_the_clip(self):
        for channels in (1, 2):
            with self.subTest(channels=channels):
                clip = self.audio_clip(THREE * channels, start=1000)
                self.assertEqual(self.analysed("session.detectTransients", {"clipId": clip}),
                                 {"clipId": clip, "transients": THREE_ONSETS})
        # After a start trim of 5120 the positions count from the clip's new first sample.
        self.e.result("session.trimClip", {"clipId": clip, "edge": "start", "toSample": 1000 + 5120})
        self.assertEqual(self.e.result("session.detectTransients", {"clipId": clip})["transients"],
                         [t - 5120 for t in THREE_ONSETS])

    def test_a_clip_starting_far_before_its_audio(self):
        # The lead-in of a source offset of -2^60 is silence: the onsets are the
        # audio's own, moved by it, and finding them costs what the audio does.
        lead = 2 ** 60
        path = self.wav("lead.wav", THREE)
        clip = self.e.result("session.addClip", {"trackId": self.track, "filePath": path, "timelineStartSample": 0,
                                                 "sourceOffsetSamples": -lead})["clipId"]
        self.assertEqual(self.e.result("session.detectTransients", {"clipId": clip})["transients"],
                         [lead + t for t in THREE_ONSETS])

    def test_sensitivity(self):
        # Rises of the weak pulse: 0.5 * 0.0625 at its peak; the threshold is the
        # mean rise (2.0625 / 320 frames) * 2.5 / max(sensitivity, 0.25).
        clip = self.audio_clip(pulses(40960, [(5120, 7680, 1.0), (15360, 17920, 0.0625), (25600, 28160, 1.0)]))
        for sensitivity, found in ((1, [4736, 14976, 25216]), (2.5, [4736, 14976, 25216]),
                                   (0.25, [4736, 25216]), (0, [4736, 25216]), (-3, [4736, 25216])):
            with self.subTest(sensitivity=sensitivity):
                self.assertEqual(self.e.result("session.detectTransients",
                                               {"clipId": clip, "sensitivity": sensitivity})["transients"], found)

    def test_tempo_of_a_click_track(self):
        # Onsets every 22016 samples at 44100 Hz: 44100 * 60 / 22016 = 120.18 bpm.
        clip = self.audio_clip(click_track(22016, 16))
        self.assertEqual(self.analysed("session.detectTempo", {"clipId": clip}), {"bpm": 120.2, "onsets": 16})
        # Every 44032 samples: 60.09 bpm; every 11008: 240.35 halved to 120.17.
        for interval, bpm in ((44032, 60.1), (11008, 120.2)):
            with self.subTest(interval=interval):
                clip = self.audio_clip(click_track(interval, 6))
                self.assertEqual(self.e.result("session.detectTempo", {"clipId": clip}), {"bpm": bpm, "onsets": 6})
        self.assertEqual(self.state()["metadata"]["tempoMap"], [{"bpm": 120.0, "sample": 0}])  # no tempo changes

    def test_separation_cuts_at_every_onset(self):
        # Onsets at 1024 and 3072 of a clip of 5000 samples from timeline 10000, offset 500.
        source = pulses(6000, [(500 + 1024 + 384, 3000, 0.5), (500 + 3072 + 384, 5000, 0.5)])
        clip = self.audio_clip(source, start=9500)
        self.e.result("session.trimClip", {"clipId": clip, "edge": "start", "toSample": 10000})
        self.e.result("session.trimClip", {"clipId": clip, "edge": "end", "toSample": 15000})
        self.e.result("session.setClipFades", {"clipId": clip, "fadeInSamples": 100, "fadeOutSamples": 200,
                                               "fadeInShape": "sCurve", "fadeOutShape": "equalPower"})
        self.assertEqual(self.e.result("session.detectTransients", {"clipId": clip})["transients"], [1024, 3072])
        before = self.state()
        result = self.applied("session.separateAtTransients", {"clipId": clip}, "Separate at transients")
        ids = result["clipIds"]
        self.assertEqual(len(ids), 3)
        self.assertEqual(ids[0], clip)
        self.assertEqual(len(set(ids)), 3)
        pieces = [find_clip(result, i) for i in ids]
        self.assertEqual([(p["timelineStartSample"], p["sourceOffsetSamples"], p["lengthSamples"]) for p in pieces],
                         [(10000, 500, 1024), (11024, 1524, 2048), (13072, 3572, 1928)])
        self.assertEqual([(p["fadeInSamples"], p["fadeOutSamples"]) for p in pieces], [(100, 0), (0, 0), (0, 200)])
        self.assertEqual({(p["fadeInShape"], p["fadeOutShape"]) for p in pieces}, {("sCurve", "equalPower")})
        self.assertEqual([c["id"] for c in clips_of(result, self.track)], ids)
        self.undone(before)

    def test_separation_in_a_batch(self):
        clip = self.audio_clip(THREE)
        result = self.e.result("session.applyBatch", {"label": "cut", "ops": [
            {"method": "session.separateAtTransients", "params": {"clipId": clip}}]})
        self.assertEqual([c["timelineStartSample"] for c in clips_of(result, self.track)], [0] + THREE_ONSETS)
        self.assertEqual(self.history()[-1], "cut")
        for method in ("session.detectTransients", "session.detectTempo"):
            self.assertEqual(self.e.error("session.applyBatch", {"ops": [{"method": method,
                                                                           "params": {"clipId": clip}}]}),
                             bad("applyBatch op 0 is not a batchable mutation: %s." % method))

    def test_silence_and_short_clips_have_no_onsets(self):
        silent = self.audio_clip(pulses(100000, []))
        short = self.audio_clip(pulses(639, [(256, 639, 1.0)]))
        three = self.audio_clip(click_track(22016, 3))
        for clip in (silent, short):
            self.assertEqual(self.e.result("session.detectTransients", {"clipId": clip})["transients"], [])
            self.refused("session.separateAtTransients", {"clipId": clip}, forbidden("No transients detected."))
        for clip in (silent, short, three):
            self.refused("session.detectTempo", {"clipId": clip},
                         forbidden("Not enough transients to estimate a tempo."))

    def test_refusals(self):
        missing = self.missing_media_clip()
        audio = self.audio_clip(THREE)
        midi = self.midi_clip([{"startSample": 0, "lengthSamples": 100, "pitch": 60}])
        for method in METHODS:
            name = method.split(".")[1]
            cases = [
                ({}, bad(name + " requires clipId: string.")),
                ({"clipId": 7}, bad(name + " requires clipId: string.")),
                ({"clipId": "clip-nope"}, unknown("Unknown clip.")),
                ({"clipId": midi}, forbidden("Transient tools need an audio clip with media.")),
                ({"clipId": missing}, forbidden("Transient tools need an audio clip with media.")),
                ({"clipId": audio, "sensitivity": "high"}, bad(name + " requires sensitivity: number.")),
            ]
            for params, expected in cases:
                with self.subTest(method=method, params=params):
                    self.refused(method, params, expected)


if __name__ == "__main__":
    unittest.main()
