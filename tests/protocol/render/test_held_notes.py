"""Notes held across the start of an offline job or of playback: a job that
starts inside a held note, a chord or a pedal-long pad, or inside a sound
that still rings after its note-off, gives, sample for sample, the same range
of a job from 0, in "render.offline", "render.export",
"render.exportStems" and "analysis.run", for the built-in instruments and the
test synth (sandboxed and in process); playback that starts inside a held
note (a locate while playing, the start of playback, a loop wrap) plays it.

Every instrument here computes each sample from its notes alone (the bass
once per 32-sample stretch of a block), so a job that plays the instrument as
a job from 0 does gives the same samples: no tolerance. The starts are whole
multiples of every job's block (512, 4096 samples) where the bass plays, so
its block grid is that of the job from 0 as well; the test synth's rounding
follows its block grid too (see SYNTH_GRID_TOLERANCE)."""

import os
import shutil
import tempfile
import unittest

import test_plugins as tp
from audio_fixtures import read_audio_file
from quenlar_client import Engine

RATE = 44100
LENGTH = 22050          # the compared range: half a second
ALIGNED = 6 * 4096      # a start on every job's block grid
UNALIGNED = 22050       # a start on none

# (track name, instrument, notes as (start, length, pitch, velocity)): every
# one holds something at both starts.
BUILT_IN = [
    ("note", "synth", [(0, 88200, 69, 100)]),
    ("chord", "keys", [(1000, 70000, 60, 90), (1000, 70000, 64, 70), (1000, 70000, 67, 110)]),
    # A pad held under notes that come and go, one of them across the start.
    ("pedal", "pad", [(0, 132300, 48, 80), (5000, 10000, 60, 100), (15000, 25000, 64, 60),
                      (30000, 20000, 67, 127)]),
    ("bass", "bass", [(0, 88200, 40, 100)]),
    ("pluck", "pluck", [(2000, 60000, 57, 120)]),
    ("drums", "drumkit", [(20000, 68200, 49, 127), (22000, 66200, 46, 100)]),
]
# The bass's filter follows a block grid: only the aligned start gives its samples exactly.
GRID_BOUND = {"bass"}


def midi_clip(notes):
    return {"timelineStartSample": 0, "lengthSamples": 132300,
            "notes": [{"startSample": s, "lengthSamples": n, "pitch": p, "velocity": v} for s, n, p, v in notes]}


def peak(channels):
    return max(max(map(abs, c)) for c in channels)


class HeldNotesJobs:
    """The jobs of a session whose tracks hold notes across `start`, each
    compared with the same kind of job from 0, cut to the same range."""

    def __init__(self, test, engine, directory):
        self.t, self.e, self.dir = test, engine, directory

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
        return {s["trackName"]: read_audio_file(s["outPath"])["channels"] for s in reply["stems"]}

    def same(self, got, want, tolerance):
        """Equal channels, sample for sample, or within `tolerance`; a failure
        names the first sample off and how far the worst one is."""
        self.t.assertEqual([len(c) for c in got], [len(c) for c in want])
        worst, first = 0.0, None
        for c, (g, w) in enumerate(zip(got, want)):
            for i, (a, b) in enumerate(zip(g, w)):
                if abs(a - b) > tolerance and first is None:
                    first = (c, i, a, b)
                worst = max(worst, abs(a - b))
        self.t.assertIsNone(first, "first sample off (channel, index, got, want): %r; worst %g" % (first, worst))

    def check(self, start, exact_tracks, tolerance=0.0):
        """Every job from `start` against the same job from 0; stems of
        `exact_tracks` only (the others' own samples may differ), the mix when
        every track is among them. Samples equal, or within `tolerance`."""
        e = self.e
        tracks = [t["name"] for t in e.result("session.getState")["tracks"]]
        whole = start + LENGTH
        for job in (self.offline, self.export):
            if set(tracks) <= exact_tracks:
                with self.t.subTest(job=job.__name__, start=start):
                    ref = [c[start:] for c in job(0, whole)]
                    got = job(start, LENGTH)
                    self.t.assertGreater(peak(ref), 0.01)
                    self.same(got, ref, tolerance)
        ref = self.stems(0, whole)
        got = self.stems(start, LENGTH)
        for name in tracks:
            if name in exact_tracks:
                with self.t.subTest(job="stems", track=name, start=start):
                    want = [c[start:] for c in ref[name]]
                    self.t.assertGreater(peak(want), 1e-4)
                    self.same(got[name], want, tolerance)
        if set(tracks) <= exact_tracks:
            with self.t.subTest(job="analysis", start=start):
                want = peak([c[start:] for c in self.offline(0, whole)])
                report = e.result("analysis.run", {"startSample": start, "lengthSamples": LENGTH}, timeout=120)
                self.t.assertLessEqual(abs(report["metrics"]["peak"] - want), tolerance)


class BuiltInInstrumentsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-held-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_jobs_from_inside_held_notes_equal_jobs_from_zero(self):
        with Engine(env={"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")}) as e:
            for name, instrument, notes in BUILT_IN:
                e.result("session.addTrack", {"name": name, "instrument": instrument, "midiClip": midi_clip(notes)})
            jobs = HeldNotesJobs(self, e, self.dir)
            everything = {name for name, _, _ in BUILT_IN}
            jobs.check(ALIGNED, everything)
            jobs.check(UNALIGNED, everything - GRID_BOUND)


# Sounds that still ring at the start, long after their note-off (or, for the
# drums and the pluck, their hit): every built-in instrument, with releases
# at or near the top of their ranges. (track name, instrument, parameters,
# notes); the start RINGING_START lies on every job's block grid, 2 s and more
# after every note-off or hit that still rings there.
RINGING_START = 65 * 4096  # 6.04 s
RINGING = [
    ("pad8", "pad", {"releaseMs": 8000}, [(0, 88200, 48, 110)]),
    ("pad4", "pad", {"releaseMs": 4000}, [(44100, 88200, 60, 90), (44100, 88200, 64, 90), (44100, 88200, 67, 90),
                                          (200000, 200000, 72, 80)]),
    ("synth", "synth", {"releaseMs": 2000}, [(0, 88200, 69, 100)]),
    ("keys", "keys", {"decayMs": 4000, "releaseMs": 2000}, [(0, 132300, 57, 120)]),
    ("drums", "drumkit", {"decay": 2}, [(170000, 100, 49, 127), (170000, 100, 46, 100)]),
    ("pluck", "pluck", {}, [(170000, 1000, 45, 127)]),
    ("bass", "bass", {}, [(0, 250000, 33, 110)]),
]


class RingingSoundsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-ringing-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_jobs_from_inside_ringing_sounds_equal_jobs_from_zero(self):
        with Engine(env={"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")}) as e:
            for name, instrument, params, notes in RINGING:
                clip = midi_clip(notes)
                clip["lengthSamples"] = 400000
                track = e.result("session.addTrack", {"name": name, "instrument": instrument,
                                                      "midiClip": clip})["trackId"]
                for key, value in params.items():
                    e.result("session.setInstrumentParam", {"trackId": track, "name": key, "value": value})
            HeldNotesJobs(self, e, self.dir).check(RINGING_START, {name for name, _, _, _ in RINGING})


# The test synth steps each voice's phase in double precision and reduces it
# modulo 2 pi at the end of every block: from a start off the job's block
# grid the reductions fall elsewhere, and a sample can round to the next float
# (a few 1e-8 at its level). On the grid its samples are exact.
SYNTH_GRID_TOLERANCE = 1e-6


class TestSynthTest(tp.PluginHomeTest):
    VARIANTS = [tp.SYNTH]

    def test_jobs_from_inside_held_notes_equal_jobs_from_zero(self):
        for sandbox in ("1", "0"):
            with self.subTest(sandbox=sandbox):
                directory = tempfile.mkdtemp(prefix="qnl-held-synth-")
                self.addCleanup(shutil.rmtree, directory, True)
                with self.plugin_engine(QUENLAR_PLUGIN_SANDBOX=sandbox, QUENLAR_PLUGIN_ASYNC_LOAD="0") as e:
                    # A chord held across the start, over a note that ended before it.
                    notes = [(0, 30000, 57, 127), (12000, 80000, 60, 100), (12000, 80000, 64, 90),
                             (12000, 80000, 67, 80)]
                    e.result("session.addTrack", {"name": "synth", "instrument": self.plugin(tp.SYNTH),
                                                  "midiClip": midi_clip(notes)})
                    jobs = HeldNotesJobs(self, e, directory)
                    jobs.check(ALIGNED, {"synth"})
                    jobs.check(UNALIGNED, {"synth"}, SYNTH_GRID_TOLERANCE)


BLOCK = 512
# The synth at its defaults, velocity 127: a sine of peak 10^(-6/20); its
# attack (5 ms) is over within a block, its 80 ms release well within 80.
SYNTH_PEAK = 10 ** (-6 / 20)
RELEASE_BLOCKS = 80


class PlaybackTest(unittest.TestCase):
    """Through the test pump: playback that starts inside a held note plays it."""

    def setUp(self):
        self.e = Engine(env={"QUENLAR_TEST_MODE": "1"})
        self.addCleanup(self.e.close)
        # One note from block 0 to block 100, one from block 300 to 400.
        self.e.result("session.addTrack", {"instrument": "synth", "midiClip": {
            "timelineStartSample": 0, "lengthSamples": 400 * BLOCK,
            "notes": [{"startSample": 0, "lengthSamples": 100 * BLOCK, "pitch": 69, "velocity": 127},
                      {"startSample": 300 * BLOCK, "lengthSamples": 100 * BLOCK, "pitch": 57, "velocity": 127}]}})

    def pump(self, blocks):
        return self.e.result("audio.testPump", {"blocks": blocks, "blockSize": BLOCK})["channelPeaks"]

    def assertSounds(self, peaks):
        self.assertAlmostEqual(peaks[0], SYNTH_PEAK, delta=5e-3)
        self.assertEqual(peaks[0], peaks[1])

    def test_play_started_inside_a_note_plays_it(self):
        self.e.result("transport.locate", {"positionSamples": 50 * BLOCK})
        self.e.result("transport.play")
        self.pump(2)  # the fade-in and the attack
        self.assertSounds(self.pump(10))

    def test_a_locate_into_a_note_plays_it(self):
        e = self.e
        e.result("transport.locate", {"positionSamples": 150 * BLOCK})
        e.result("transport.play")
        self.assertEqual(self.pump(10), [0.0, 0.0])
        e.result("transport.locate", {"positionSamples": 330 * BLOCK})
        self.pump(2)
        self.assertSounds(self.pump(10))
        # Into the other note: the one held where playback was ends, the new one sounds.
        e.result("transport.locate", {"positionSamples": 10 * BLOCK})
        self.pump(RELEASE_BLOCKS)
        self.assertSounds(self.pump(5))
        # Out of both: silence once the release is over.
        e.result("transport.locate", {"positionSamples": 150 * BLOCK})
        self.pump(RELEASE_BLOCKS)
        self.assertEqual(self.pump(10), [0.0, 0.0])

    def test_a_loop_wrap_into_a_note_plays_it(self):
        # The loop starts inside the first note and ends in the silence after
        # it; the wrap falls inside a block.
        e = self.e
        e.result("transport.setLoop", {"enabled": True, "startSample": 90 * BLOCK, "endSample": 250 * BLOCK})
        e.result("transport.locate", {"positionSamples": 100 * BLOCK + 7})
        e.result("transport.play")
        self.pump(RELEASE_BLOCKS)
        self.assertEqual(self.pump(10), [0.0, 0.0])
        self.pump(250 - 100 - RELEASE_BLOCKS - 10 - 1)  # up to the block that holds the wrap
        # Across the wrap: the note held at the loop start sounds again.
        self.pump(3)
        self.assertSounds(self.pump(6))
        self.assertEqual(e.result("transport.getState")["positionSamples"], 90 * BLOCK + 8 * BLOCK + 7)


if __name__ == "__main__":
    unittest.main()
