"""Jobs that start late in dense songs: every built-in instrument whose
voices the note chase promises sample for sample (the synth, the keys, the
pad and the drum kit) plays, from any start, what the same job from 0 plays
there, in "render.offline", "render.export" (from starts on its 4,096-sample
grid), "render.exportStems", "analysis.run" and "analysis.compare". (A
freeze renders from 0: it has no late start.)

The songs keep every voice busy, so notes often start just after a voice has
fallen free while all the others still sound: the instrument then takes the
free voice, and a job from later must not take that note for one that stole
the oldest note's voice. Each case prints its seed; the songs come from it.

Tolerance: the chase replays only the notes that still sound at the start, so
they may sit on other voices than in a job from 0, and a sum of voices may
round differently in its last bits (a few 1e-7 at the levels here); the faults
this guards against are whole notes (0.01 and far more)."""

import math
import os
import random
import shutil
import tempfile
import unittest

from audio_fixtures import read_audio_file
from quenlar_client import Engine

RATE = 44100
SONG = 8 * RATE          # the songs' phrases begin within their first eight seconds
LENGTH = 8192            # each late job's length
TOLERANCE = 1e-5
TOLERANCE_DB = 1e-3      # "analysis.compare" gives levels in dB
STARTS = 12              # random starts per job kind
GRID = 4096              # the block grid of "render.export" and "render.exportStems"

def release_samples(release_ms, level=1.0):
    """Samples an exponential release of `release_ms` takes from `level` to
    1e-4, by its definition (factor exp(-1 / (releaseMs * 0.001 * rate)) per
    sample), without the single-precision rounding of the steps."""
    factor = math.exp(-1.0 / (release_ms * 0.001 * RATE))
    return math.log(1e-4 / level) / math.log(factor)


# The drum kit: (note, seconds a hit lasts at decay scale D) of short and long hits.
SHORT_HITS = [(37, lambda d: 0.1), (42, lambda d: 6 * 0.045 * d), (60, lambda d: 0.3), (39, lambda d: 0.45),
              (38, lambda d: 0.5)]
LONG_HITS = [(49, lambda d: 3.0), (57, lambda d: 3.0), (36, lambda d: 1.2), (46, lambda d: 6 * 0.28 * d)]


class Instrument:
    """What a dense song needs to know of an instrument: its voices, and
    roughly how long a short note's voice sounds after its note-off (or hit)."""

    def __init__(self, name, voices, params):
        self.name, self.voices, self.params = name, voices, params

    def short(self, rng):
        """A short note: (length, pitch, samples from its note-off until its voice is free)."""
        p = self.params
        if self.name == "drumkit":
            note, seconds = rng.choice(SHORT_HITS)
            return 100, note, seconds(p["decay"]) * RATE - 100
        length = rng.randint(2000, 9000)
        if self.name == "keys":
            tau = p["decayMs"] * 0.001 * RATE
            return length, rng.randint(48, 90), release_samples(p["releaseMs"], math.exp(-length / tau))
        return length, rng.randint(48, 90), release_samples(p["releaseMs"])

    def long(self, rng):
        if self.name == "drumkit":
            return 100, rng.choice(LONG_HITS)[0]
        return rng.randint(RATE, 3 * RATE), rng.randint(30, 50)


def dense_song(rng, instrument):
    """Phrases of a few long notes under bursts of short ones that fill the
    other voices; each burst comes about when the voices of the one before
    fall free (a little before, or up to a few per cent after), so note-ons
    often find just one voice that has only now fallen free."""
    notes = []
    at = 0
    drums = instrument.name == "drumkit"
    while at < SONG - RATE // 2:
        under = rng.randint(1, instrument.voices // 2)
        for _ in range(under):
            length, pitch = instrument.long(rng)
            notes.append((at + rng.randint(0, 300), length, pitch, rng.randint(60, 127)))
        burst = at + 400
        for _ in range(rng.randint(3, 10)):
            free = burst
            for _ in range(instrument.voices - under + rng.choice((-1, 0, 0, 0, 1))):
                length, pitch, tail = instrument.short(rng)
                begin = burst + rng.randint(0, 3 if drums else 60)
                notes.append((begin, length, pitch, rng.randint(40, 127)))
                free = max(free, begin + length + tail)
            late = rng.randint(-2, 8) if drums else int((free - burst) * rng.uniform(-0.005, 0.035))
            burst = int(free) + late
        at = burst + rng.randint(0, RATE // 2)
    return [n for n in notes if n[0] < SONG + RATE]


# (instrument, voices, parameters): releases short enough for many bursts in
# a song, long enough to ring across several of them.
DENSE = [
    Instrument("synth", 16, {"releaseMs": 40, "attackMs": 3}),
    Instrument("keys", 16, {"decayMs": 600, "releaseMs": 90}),
    Instrument("pad", 8, {"attackMs": 40, "releaseMs": 100}),
    Instrument("drumkit", 8, {"decay": 0.7}),
]


def midi_clip(notes, length):
    return {"timelineStartSample": 0, "lengthSamples": length,
            "notes": [{"startSample": s, "lengthSamples": n, "pitch": p, "velocity": v} for s, n, p, v in notes]}


def peak(channels):
    return max(max(map(abs, c)) for c in channels)


def rms(channels):
    total = sum(x * x for c in channels for x in c)
    return (total / sum(len(c) for c in channels)) ** 0.5


class Jobs:
    """The late jobs of one session, each against the same job from 0."""

    def __init__(self, test, engine, directory, song_length):
        self.t, self.e, self.dir = test, engine, directory
        self.song_length = song_length
        self.refs = {}

    def path(self, name):
        return os.path.join(self.dir, name)

    def offline(self, start, length):
        out = self.path("offline-%d.wav" % start)
        self.e.result("render.offline", {"outPath": out, "startSample": start, "lengthSamples": length}, timeout=120)
        return read_audio_file(out)["channels"]

    def export(self, start, length):
        out = self.path("export-%d.wav" % start)
        self.e.result("render.export", {"outPath": out, "bitDepth": 32, "dither": False, "startSample": start,
                                        "lengthSamples": length}, timeout=120)
        return read_audio_file(out)["channels"]

    def stems(self, start, length):
        out = self.path("stems-%d" % start)
        reply = self.e.result("render.exportStems", {"outDir": out, "bitDepth": 32, "dither": False,
                                                     "startSample": start, "lengthSamples": length}, timeout=120)
        self.t.assertEqual(len(reply["stems"]), 1)
        return read_audio_file(reply["stems"][0]["outPath"])["channels"]

    def reference(self, job):
        if job not in self.refs:
            self.refs[job] = getattr(self, job)(0, self.song_length)
        return self.refs[job]

    def worst(self, job, start, length=LENGTH):
        """The largest difference between the job from `start` and the same
        range of the job from 0."""
        want = [c[start:start + length] for c in self.reference(job)]
        got = getattr(self, job)(start, length)
        self.t.assertEqual([len(c) for c in got], [len(c) for c in want])
        return max(abs(a - b) for g, w in zip(got, want) for a, b in zip(g, w)), peak(want)

    def analysis(self, start, length=LENGTH):
        """"analysis.run" from `start` against the peak and RMS of the same
        range of a render from 0."""
        want = [c[start:start + length] for c in self.reference("offline")]
        metrics = self.e.result("analysis.run", {"startSample": start, "lengthSamples": length},
                                timeout=120)["metrics"]
        return max(abs(metrics["peak"] - peak(want)), abs(metrics["rms"] - rms(want))), peak(want)

    def compare(self, start, length=LENGTH):
        """"analysis.compare" of the track with itself from `start`: the RMS
        level it measures against that of the same range of a render from 0,
        in dB (a hundredth of a dB would be some 0.1 % of the level)."""
        want = [c[start:start + length] for c in self.reference("offline")]
        track = self.e.result("session.getState", timeout=120)["tracks"][0]["id"]
        reply = self.e.result("analysis.compare", {"a": {"trackIds": [track]}, "b": {"trackIds": [track]},
                                                   "startSample": start, "lengthSamples": length}, timeout=120)
        level = rms(want)
        if level < 1e-6:
            return 0.0, peak(want)
        return abs(reply["a"]["rmsDb"] - 20 * math.log10(level)), peak(want)


class DenseSongsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-dense-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def session(self, e, instrument, params, notes, length):
        track = e.result("session.addTrack", {"name": instrument, "instrument": instrument,
                                              "midiClip": midi_clip(notes, length)}, timeout=120)["trackId"]
        for key, value in params.items():
            e.result("session.setInstrumentParam", {"trackId": track, "name": key, "value": value}, timeout=120)

    def test_late_jobs_of_dense_songs_equal_jobs_from_zero(self):
        for case, spec in enumerate(DENSE):
            instrument, params = spec.name, spec.params
            seed = 81000 + case
            print("case %s: seed %d" % (instrument, seed), flush=True)
            rng = random.Random(seed)
            notes = dense_song(rng, spec)
            length = SONG + 2 * RATE
            directory = tempfile.mkdtemp(dir=self.dir)
            with Engine(env={"QUENLAR_CACHE_DIR": os.path.join(directory, "cache")}) as e:
                self.session(e, instrument, params, notes, length)
                jobs = Jobs(self, e, directory, length)
                starts = {
                    "offline": [rng.randint(RATE // 2, SONG) for _ in range(STARTS)],
                    "export": [GRID * rng.randint(RATE // 2 // GRID + 1, SONG // GRID) for _ in range(STARTS)],
                    "stems": [GRID * rng.randint(RATE // 2 // GRID + 1, SONG // GRID) for _ in range(STARTS)],
                    "analysis": [rng.randint(RATE // 2, SONG) for _ in range(STARTS)],
                    "compare": [rng.randint(RATE // 2, SONG) for _ in range(STARTS)],
                }
                for job, points in starts.items():
                    sounding = 0
                    for start in points:
                        with self.subTest(instrument=instrument, seed=seed, job=job, start=start):
                            if job in ("analysis", "compare"):
                                worst, level = getattr(jobs, job)(start)
                            else:
                                worst, level = jobs.worst(job, start)
                            sounding += level > 0.01
                            self.assertLessEqual(worst, TOLERANCE_DB if job == "compare" else TOLERANCE)
                    # Most starts fall where the song sounds (some between its phrases).
                    self.assertGreaterEqual(sounding, STARTS // 2, "%s %s" % (instrument, job))


class VoiceFallsFreeTest(unittest.TestCase):
    """A note that starts just after a voice has fallen free, while every
    other voice sounds, takes that voice: the oldest note, still sounding,
    is still heard by a job that starts after it."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-free-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def check(self, instrument, params, notes, start, length):
        with Engine(env={"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache-" + instrument)}) as e:
            track = e.result("session.addTrack", {"name": instrument, "instrument": instrument,
                                                  "midiClip": midi_clip(notes, start + length)}, timeout=120)["trackId"]
            for key, value in params.items():
                e.result("session.setInstrumentParam", {"trackId": track, "name": key, "value": value}, timeout=120)
            jobs = Jobs(self, e, self.dir, start + length)
            for job in ("offline", "export", "stems"):
                with self.subTest(instrument=instrument, job=job):
                    worst, level = jobs.worst(job, start, length)
                    self.assertGreater(level, 0.02)
                    self.assertLessEqual(worst, TOLERANCE)
            with self.subTest(instrument=instrument, job="analysis"):
                worst, _ = jobs.analysis(start, length)
                self.assertLessEqual(worst, TOLERANCE)
            with self.subTest(instrument=instrument, job="compare"):
                worst, _ = jobs.compare(start, length)
                self.assertLessEqual(worst, TOLERANCE_DB)

    def test_a_held_synth_note_under_fifteen_short_ones(self):
        # 15 short notes released together end about `gone` after their
        # note-off; a 17th note 1.5 % later finds their voices free, so the
        # held note keeps its voice.
        off = 3000
        gone = release_samples(80)
        late = off + int(gone * 1.015)
        notes = [(0, 8 * RATE, 48, 120)] + [(1000, off - 1000, 60 + k, 100) for k in range(15)]
        notes.append((late, 2000, 84, 100))
        self.check("synth", {}, notes, 4096 * ((late + 8000) // 4096 + 1), 8192)

    def test_a_ringing_pad_note(self):
        # The ringing note was played first; seven short notes end together,
        # and the ninth note comes 1.5 % after their end.
        off = 3000
        gone = release_samples(300)
        late = off + int(gone * 1.015)
        notes = [(0, 120000, 45, 120)] + [(1000, off - 1000, 57 + 2 * k, 100) for k in range(7)]
        notes.append((late, 2000, 81, 100))
        start = 4096 * ((late + 4000) // 4096 + 1)
        self.assertLess(start + 8192, 120000 + gone)  # the first note still rings over the whole range
        self.check("pad", {"attackMs": 5, "releaseMs": 300}, notes, start, 8192)

    def test_a_drum_kit_cymbal(self):
        # A rim hit lasts 0.1 s: its voice ends in the sample whose time
        # t = counter / rate is past 0.1 s, 4,411 samples after the hit, and is
        # free from the next. Seven rims beside a cymbal, then a snare 4,414
        # samples after them; the cymbal (3 s) still rings a second later.
        notes = [(1000, 100, 49, 127)] + [(2000, 100, 37, 100)] * 7 + [(2000 + 4414, 100, 38, 110)]
        self.check("drumkit", {}, notes, RATE, 8192)

    def test_a_chord_of_more_notes_than_one_call_takes(self):
        # 257 note-ons at one sample: an instrument takes 256 per call, the
        # last plays one sample on, in a job from 0 as in one from later.
        notes = [(1000, 40000, 30 + k % 70, 100) for k in range(257)]
        self.check("synth", {}, notes, 12288, 8192)


class CrowdedSampleTest(unittest.TestCase):
    """More note events at one sample than an instrument takes in one call
    (256): the rest play one sample on, also where that sample ends a block,
    so a chord of 300 on a block's last sample sounds as its first 256 notes
    there and the other 44 a sample later."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-crowded-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def render(self, notes, length):
        directory = tempfile.mkdtemp(dir=self.dir)
        with Engine(env={"QUENLAR_CACHE_DIR": os.path.join(directory, "cache")}) as e:
            e.result("session.addTrack", {"name": "t", "instrument": "synth", "midiClip": midi_clip(notes, length)},
                     timeout=120)
            jobs = Jobs(self, e, directory, length)
            return {job: getattr(jobs, job)(0, length) for job in ("offline", "export", "stems")}

    def test_a_chord_on_a_blocks_last_sample(self):
        at = GRID - 1
        chord = [(at, 20000, 30 + k % 70, 100) for k in range(300)]
        moved = [(s + (k >= 256), n - (k >= 256), p, v) for k, (s, n, p, v) in enumerate(chord)]
        got, want = self.render(chord, 4 * GRID), self.render(moved, 4 * GRID)
        for job in ("offline", "export", "stems"):
            with self.subTest(job=job):
                self.assertGreater(peak(want[job]), 0.01)
                worst = max(abs(a - b) for p, q in zip(got[job], want[job]) for a, b in zip(p, q))
                self.assertLessEqual(worst, TOLERANCE)


class ClipBeforeZeroTest(unittest.TestCase):
    """A MIDI clip that starts before 0, heard from 0, sounds as the same
    clip placed at 0 sounds from as far in: the notes before 0 take and free
    voices as they do anywhere else."""

    CASES = [
        # A cymbal (3 s) with seven rims and a later rim, all before 0: only the cymbal still rings at 0.
        ("drumkit", {}, 20000, [(0, 100, 49, 100)] + [(1000, 100, 37, 100)] * 7 + [(19000, 100, 37, 100)]),
        # Pad notes all before 0, some still ringing at 0.
        ("pad", {}, 8806, [(980, 5819, 68, 115), (6317, 2345, 46, 66), (6833, 16222, 81, 82), (5335, 1, 87, 33),
                           (461, 22235, 73, 55), (7253, 1, 84, 28), (4549, 16203, 57, 85), (685, 28102, 56, 114),
                           (3992, 498, 45, 113)]),
    ]

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-before-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def render(self, instrument, params, notes, clip_at, start, length):
        directory = tempfile.mkdtemp(dir=self.dir)
        with Engine(env={"QUENLAR_CACHE_DIR": os.path.join(directory, "cache")}) as e:
            clip = midi_clip(notes, 150000)
            clip["timelineStartSample"] = clip_at
            track = e.result("session.addTrack", {"name": instrument, "instrument": instrument, "midiClip": clip},
                             timeout=120)["trackId"]
            for key, value in params.items():
                e.result("session.setInstrumentParam", {"trackId": track, "name": key, "value": value}, timeout=120)
            jobs = Jobs(self, e, directory, length)
            return {job: getattr(jobs, job)(start, length) for job in ("offline", "stems")}

    def test_a_clip_before_zero_heard_from_zero(self):
        for instrument, params, shift, notes in self.CASES:
            before = self.render(instrument, params, notes, -shift, 0, LENGTH)
            placed = self.render(instrument, params, notes, 0, 0, shift + LENGTH)
            for job in ("offline", "stems"):
                with self.subTest(instrument=instrument, job=job):
                    want = [c[shift:] for c in placed[job]]
                    self.assertGreater(peak(want), 0.01)
                    worst = max(abs(a - b) for p, q in zip(before[job], want) for a, b in zip(p, q))
                    self.assertLessEqual(worst, TOLERANCE)


if __name__ == "__main__":
    unittest.main()
