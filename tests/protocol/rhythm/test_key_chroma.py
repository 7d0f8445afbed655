"""Key estimates and chroma windows through the protocol: triads in known keys
as MIDI notes and as sine tones at the notes' own frequencies, which must name
the same key; chroma windows over a clip that changes chord half way."""

import unittest

from audio_fixtures import sine
from rhythm_session import RhythmSessionTest, bad, error, forbidden, unknown

SECOND = 44100
NOTE_NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]


def hz(pitch):
    return 440.0 * 2 ** ((pitch - 69) / 12)


def triad(pitches, frames=SECOND, amplitude=0.2):
    """Sines at the pitches' frequencies, summed."""
    tones = [sine(hz(p), SECOND, frames, amplitude) for p in pitches]
    return [sum(values) for values in zip(*tones)]


def notes(pitches, length=SECOND):
    return [{"startSample": 0, "lengthSamples": length, "pitch": p} for p in pitches]


def shares_at(pitch_classes, share):
    return [share if k in pitch_classes else 0.0 for k in range(12)]


class KeyTest(RhythmSessionTest):
    def empty_midi_clip(self):
        """A MIDI clip whose notes were all removed."""
        clip = self.midi_clip(notes([60]))
        self.e.result("session.removeNotes", {"clipId": clip})
        self.assertEqual(self.e.result("session.getClipNotes", {"clipId": clip})["notes"], [])
        return clip

    def test_midi_triads(self):
        # Scores are the correlations with the rotated major and minor profiles;
        # confidence is 4 * (best - second), at most 1.
        cases = [
            ([60, 64, 67], "C", "major", 0, 0.834, 0.29,
             [("E minor", 0.76), ("G major", 0.556), ("C minor", 0.425)], shares_at({0, 4, 7}, 0.333)),
            ([57, 60, 64], "A", "minor", 9, 0.889, 1.0,
             [("C major", 0.601), ("A major", 0.521), ("E minor", 0.452)], shares_at({9, 0, 4}, 0.333)),
            # C alone: major just ahead of minor.
            ([48, 60, 72], "C", "major", 0, 0.684, 0.0,
             [("C minor", 0.684), ("A minor", 0.436), ("F major", 0.408)], shares_at({0}, 1.0)),
            # All twelve alike: no variation, every score 0, the first keys in order.
            (list(range(60, 72)), "C", "major", 0, 0.0, 0.0,
             [("C minor", 0.0), ("C# major", 0.0), ("C# minor", 0.0)], [0.083] * 12),
        ]
        for pitches, tonic, mode, pc, score, confidence, alternatives, chroma in cases:
            with self.subTest(pitches=pitches):
                clip = self.midi_clip(notes(pitches))
                self.assertEqual(self.analysed("session.detectKey", {"clipId": clip}), {
                    "key": tonic + " " + mode, "tonic": tonic, "mode": mode, "tonicPitchClass": pc,
                    "scaleForTransform": mode, "score": score, "confidence": confidence,
                    "alternatives": [{"key": k, "score": s} for k, s in alternatives],
                    "chroma": chroma, "source": "midi"})

    def test_note_lengths_weigh_the_chroma(self):
        # A held twice as long as C and E: shares 0.5, 0.25, 0.25.
        clip = self.midi_clip([{"startSample": 0, "lengthSamples": 2000, "pitch": 69},
                               {"startSample": 0, "lengthSamples": 1000, "pitch": 60},
                               {"startSample": 0, "lengthSamples": 1000, "pitch": 76}])
        self.assertEqual(self.e.result("session.detectKey", {"clipId": clip})["chroma"],
                         [0.25, 0, 0, 0, 0.25, 0, 0, 0, 0, 0.5, 0, 0])

    def test_audio_triads_name_the_same_key_as_their_notes(self):
        for pitches in ([60, 64, 67], [57, 60, 64], [66, 70, 73], [62, 65, 69]):
            with self.subTest(pitches=pitches):
                track = self.e.result("session.addTrack", {"name": "t"})["trackId"]
                midi = self.e.result("session.detectKey", {"clipId": self.midi_clip(notes(pitches), track=track)})
                audio = self.analysed("session.detectKey", {"clipId": self.audio_clip([triad(pitches)],
                                                                                       track=track)})
                self.assertEqual(audio["source"], "audio")
                for key in ("key", "tonic", "mode", "tonicPitchClass", "scaleForTransform"):
                    self.assertEqual(audio[key], midi[key])
                self.assertEqual([a["key"] for a in audio["alternatives"]], [a["key"] for a in midi["alternatives"]])
                # The tones' filters take nearly all the power, so the scores match closely.
                self.assertAlmostEqual(audio["score"], midi["score"], delta=0.01)
                for share, expected in zip(audio["chroma"], midi["chroma"]):
                    self.assertAlmostEqual(share, expected, delta=0.005)

    def test_the_whole_session(self):
        nothing = "Nothing to estimate a key from in that clip."
        self.refused("session.detectKey", {}, forbidden(
            "Nothing in the session to estimate a key from — it has no MIDI notes and no audio clips with media."))
        self.empty_midi_clip()  # a MIDI clip without notes adds nothing
        self.audio_clip([[0.0] * 20000])
        self.refused("session.detectKey", {}, forbidden(nothing))
        other = self.e.result("session.addTrack", {"name": "b"})["trackId"]
        minor = self.audio_clip([triad([57, 60, 64])], track=other)
        self.e.result("session.setClipMuted", {"clipId": minor, "muted": True})
        result = self.analysed("session.detectKey", {})
        self.assertEqual((result["key"], result["source"], result["pooledClips"]), ("A minor", "session-audio", 2))
        # A clipId of another type asks for the session too.
        self.assertEqual(self.e.result("session.detectKey", {"clipId": 5}), result)
        # Any MIDI note wins over the audio: C major from the notes alone.
        self.midi_clip(notes([60, 64, 67]), track=other)
        result = self.e.result("session.detectKey", {"clipId": None})
        self.assertEqual((result["key"], result["source"]), ("C major", "session-midi"))
        self.assertNotIn("pooledClips", result)

    def test_refusals(self):
        missing = self.missing_media_clip()
        empty = self.empty_midi_clip()
        silent = self.audio_clip([[0.0] * 20000])
        for params, expected in (
                ({"clipId": "clip-nope"}, unknown("Unknown clip.")),
                ({"clipId": missing}, forbidden("detectKey needs a MIDI clip or an audio clip with media.")),
                ({"clipId": empty}, forbidden("Nothing to estimate a key from in that clip.")),
                ({"clipId": silent}, forbidden("Nothing to estimate a key from in that clip."))):
            with self.subTest(params=params):
                self.refused("session.detectKey", params, expected)
        self.assertEqual(self.e.error("session.applyBatch", {"ops": [{"method": "session.detectKey",
                                                                       "params": {}}]}),
                         bad("applyBatch op 0 is not a batchable mutation: session.detectKey."))


class ChromaWindowsTest(RhythmSessionTest):
    def test_windows_follow_the_harmony(self):
        # One second of C-E-G, then one of A-C-E, from timeline 10000.
        clip = self.audio_clip([triad([60, 64, 67]) + triad([57, 60, 64])], start=10000)
        result = self.analysed("session.chromaWindows", {
            "clipId": clip, "boundaries": [0, 100, 10000 + SECOND, 10000 + 2 * SECOND, 200000]})
        self.assertEqual((result["clipId"], result["sampleRate"]), (clip, 44100))
        windows = result["windows"]
        self.assertEqual([(w["startSample"], w["lengthSamples"]) for w in windows],
                         [(0, 0), (10000, SECOND), (10000 + SECOND, SECOND), (10000 + 2 * SECOND, 0)])
        for missed in (windows[0], windows[3]):
            self.assertEqual((missed["chroma"], missed["energy"]), ([0] * 12, 0))
        # Five Hann windows of 8192 per second; each tone of amplitude a gives
        # its own filter (a / 2 * sum of the Hann weights)^2 = (a * 2047.75)^2.
        energy = 5 * 3 * (0.2 * 2047.75) ** 2
        for window, chord in ((windows[1], {0, 4, 7}), (windows[2], {9, 0, 4})):
            self.assertAlmostEqual(window["energy"], energy, delta=energy * 0.01)
            for share, expected in zip(window["chroma"], shares_at(chord, 1 / 3)):
                self.assertAlmostEqual(share, expected, delta=0.005)

    def test_window_before_the_clip(self):
        clip = self.audio_clip([triad([60, 64, 67])], start=48000)
        self.assertEqual(self.e.result("session.chromaWindows", {"clipId": clip, "boundaries": [0, 100]})["windows"],
                         [{"startSample": 0, "lengthSamples": 0, "chroma": [0] * 12, "energy": 0}])

    def test_boundaries_beyond_int64_keep_their_order(self):
        clip = self.audio_clip([triad([60, 64, 67])])
        big = [0, 2 ** 64 - 2, 2 ** 64 - 1]
        windows = self.e.result("session.chromaWindows", {"clipId": clip, "boundaries": big})["windows"]
        self.assertEqual([(w["startSample"], w["lengthSamples"]) for w in windows], [(0, SECOND), (2 ** 64 - 2, 0)])

    def test_refusals(self):
        missing = self.missing_media_clip()
        audio = self.audio_clip([triad([60, 64, 67])])
        midi = self.midi_clip(notes([60]))
        boundaries_type = bad("chromaWindows requires boundaries: int[] of ascending timeline sample positions "
                              "(2..513 entries).")
        count = "chromaWindows takes 2..513 boundaries (one more than the number of windows); got %d."
        integer = forbidden("chromaWindows boundaries must be integer sample positions >= 0.")
        ascending = forbidden("chromaWindows boundaries must be strictly ascending.")
        cases = [
            ({"boundaries": [0, 1]}, bad("chromaWindows requires clipId: string.")),
            ({"clipId": 3, "boundaries": [0, 1]}, bad("chromaWindows requires clipId: string.")),
            ({"clipId": audio}, boundaries_type),
            ({"clipId": audio, "boundaries": "0,1"}, boundaries_type),
            # The boundaries are checked before the clip is looked up.
            ({"clipId": "clip-nope", "boundaries": [0]}, forbidden(count % 1)),
            ({"clipId": audio, "boundaries": list(range(514))}, forbidden(count % 514)),
            ({"clipId": audio, "boundaries": [0, 10.5]}, integer),
            ({"clipId": audio, "boundaries": [0, 10.0]}, integer),
            ({"clipId": audio, "boundaries": [-1, 10]}, integer),
            ({"clipId": audio, "boundaries": [0, "10"]}, integer),
            ({"clipId": audio, "boundaries": [0, 10, 10]}, ascending),
            # Entries are tested in order: the first bad one decides.
            ({"clipId": audio, "boundaries": [5, 3, -1]}, ascending),
            ({"clipId": audio, "boundaries": [5, -1, 3]}, integer),
            ({"clipId": "clip-nope", "boundaries": [0, 1]}, unknown("Unknown clip.")),
            ({"clipId": midi, "boundaries": [0, 1]},
             forbidden("chromaWindows needs an audio clip; read MIDI notes with session.getClipNotes.")),
            ({"clipId": missing, "boundaries": [0, 1]}, forbidden("chromaWindows needs an audio clip with media.")),
        ]
        for params, expected in cases:
            with self.subTest(params=params):
                self.refused("session.chromaWindows", params, expected)
        # 513 entries are allowed.
        self.assertEqual(len(self.e.result("session.chromaWindows", {"clipId": audio,
                                                                     "boundaries": list(range(513))})["windows"]),
                         512)


if __name__ == "__main__":
    unittest.main()
