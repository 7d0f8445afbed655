"""session.setSampleRate and the ways back across it (undo, redo, a rolled-back
batch, loading a project): every sample count of the session is carried to the
new rate, and what plays is right at each rate, so nothing decoded or prepared
at the other rate is used. A 441 Hz cosine clip is read back through a
consolidation (its length in samples and its pitch), a synth note through an
offline render (its pitch), and a frozen track through both the test pump and
an offline render."""

import math
import os
import shutil
import tempfile
import unittest

import test_plugins as tp
from audio_fixtures import read_audio_file, write_wav
from edit_session import find_clip, stable
from quenlar_client import Engine

RATE = 44100
TONE = 441.0      # the clip's pitch, Hz
FRAMES = 22050    # the clip's length at 44.1 kHz
A4 = 440.0        # MIDI note 69
CLIP_START = 4410
MIDI_START = 88200
BLOCK = 512


def rescaled(value, to, frm=RATE):
    """value × to ÷ frm, rounded half away from zero (all values here are positive)."""
    return int(math.floor(value * to / frm + 0.5))


def frequency(samples, rate):
    """Hz from the rising zero crossings, each placed between its two samples."""
    rises = [n + samples[n] / (samples[n] - samples[n + 1])
             for n in range(len(samples) - 1) if samples[n] <= 0.0 < samples[n + 1]]
    return (len(rises) - 1) / (rises[-1] - rises[0]) * rate


def audible(samples):
    """[first, last + 1) of the samples that are not silent."""
    loud = [n for n, v in enumerate(samples) if abs(v) > 1e-4]
    return loud[0], loud[-1] + 1


class SampleRateTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-rate-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.wav = os.path.join(self.dir, "cos441.wav")
        # A cosine: its first and last samples are far from 0, so its length shows.
        write_wav(self.wav, RATE, [[0.5 * math.cos(2 * math.pi * TONE * n / RATE) for n in range(FRAMES)]],
                  float32=True)
        self.e = Engine(env={"QUENLAR_TEST_MODE": "1", "QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")})
        self.addCleanup(self.e.close)
        self.files = 0

    def state(self):
        return self.e.result("session.getState")

    def out(self):
        self.files += 1
        return os.path.join(self.dir, "out%d" % self.files)

    def consolidated(self, track, length):
        """What the track's clips play over [0, length), through a consolidation that is then undone."""
        path = self.e.result("session.consolidateRange", {"trackId": track, "startSample": 0, "endSample": length,
                                                          "outDir": self.out()})["filePath"]
        self.e.result("edit.undo")
        audio = read_audio_file(path)
        return audio["rate"], audio["channels"][0]

    def rendered(self, start, length):
        audio = read_audio_file(self.e.result("render.offline", {"outPath": self.out() + ".wav",
                                                                 "startSample": start,
                                                                 "lengthSamples": length})["outPath"])
        return audio["rate"], audio["channels"][0]

    def pumped_peaks(self):
        self.e.result("transport.stop")
        self.e.result("transport.locate", {"positionSamples": 0})
        self.e.result("transport.play")
        self.e.result("audio.testPump", {"blocks": 1, "blockSize": BLOCK})  # fades in after the locate
        peaks = self.e.result("audio.testPump", {"blocks": 4, "blockSize": BLOCK})["channelPeaks"]
        self.e.result("transport.stop")
        return peaks

    def assertHeardAt(self, rate, audio, tone, span=None):
        """The audio is at the session rate, sounds at `tone` and, when given,
        over exactly `span`: it ends where the clip's length cuts it, and starts
        on its first sample, which a file resampled from another rate keeps in
        place (the cosine's first sample, 0.5, falls on the first output frame)."""
        file_rate, samples = audio
        self.assertEqual(file_rate, rate)
        if span is not None:
            self.assertEqual(audible(samples), span)
        begin = span[0] if span is not None else 0
        self.assertAlmostEqual(frequency(samples[begin + rate // 20:begin + rate // 4], rate), tone, delta=0.2)

    def test_rate_change_and_its_undo(self):
        e = self.e
        A = e.result("session.addTrack", {"name": "audio"})["trackId"]
        B = e.result("session.addTrack", {"name": "other"})["trackId"]
        clip = e.result("session.addClip", {"trackId": A, "filePath": self.wav,
                                            "timelineStartSample": CLIP_START})["clipId"]
        faded = e.result("session.addClip", {"trackId": B, "filePath": self.wav, "timelineStartSample": 1001,
                                             "sourceOffsetSamples": 333, "lengthSamples": 10001})["clipId"]
        e.result("session.setClipFades", {"clipId": faded, "fadeInSamples": 441, "fadeOutSamples": 882})
        e.result("session.addTakeLane", {"trackId": B, "duplicate": True, "activate": False})
        synth = e.result("session.addTrack", {"instrument": "synth", "midiClip": {
            "timelineStartSample": MIDI_START, "lengthSamples": FRAMES,
            "notes": [{"startSample": 0, "lengthSamples": FRAMES, "pitch": 69, "velocity": 127}]}})
        midi = synth["clipId"]
        e.result("session.addCc", {"clipId": midi, "timeSamples": 100, "controller": 7, "value": 100})
        for position in (1, 88200):
            e.result("session.addMarker", {"positionSamples": position})
        lane = e.result("session.addAutomationLane", {"ownerId": A, "param": "gain"})["laneId"]
        e.result("session.setAutomationPoint", {"laneId": lane, "timeSample": 44100, "value": 1.0})
        e.result("session.setTempoPoint", {"sample": 88200, "bpm": 90})
        e.result("session.setVideo", {"path": "/v.mp4", "startSample": 1000})
        e.result("session.setStartTimecode", {"frame": 5})
        e.result("transport.locate", {"positionSamples": 777})

        def sounds_right(rate):
            self.assertHeardAt(rate, self.consolidated(A, rescaled(30000, rate)), TONE,
                               (rescaled(CLIP_START, rate), rescaled(CLIP_START + FRAMES, rate)))
            self.assertHeardAt(rate, self.rendered(rescaled(MIDI_START, rate), rescaled(FRAMES, rate)), A4)

        sounds_right(RATE)
        state = self.state()
        before = stable(state)
        history = e.result("edit.getHistory")["undo"]

        r = e.result("session.setSampleRate", {"rate": 48000.0})
        self.assertEqual(r["revision"], state["revision"] + 1)
        self.assertEqual(e.result("edit.getHistory")["undo"], history + ["Set sample rate"])
        m = r["metadata"]
        self.assertEqual(m["sampleRate"], 48000.0)
        # Not rescaled: the video start, the start timecode, the playhead.
        self.assertEqual((m["videoStartSample"], m["startTimecodeFrame"]), (1000, 5))
        self.assertEqual(e.result("transport.getState")["positionSamples"], 777)
        # Rescaled: clips (parked copies too), fades, notes, controller events, markers, automation, tempo points.
        self.assertEqual(m["tempoMap"], [{"sample": 0, "bpm": 120.0}, {"sample": 96000, "bpm": 90.0}])
        c = find_clip(r, clip)[1]
        self.assertEqual((c["timelineStartSample"], c["lengthSamples"]), (4800, 24000))
        f = find_clip(r, faded)[1]
        expected = tuple(rescaled(v, 48000) for v in (1001, 333, 10001, 441, 882))
        self.assertEqual((f["timelineStartSample"], f["sourceOffsetSamples"], f["lengthSamples"],
                          f["fadeInSamples"], f["fadeOutSamples"]), expected)
        parked = next(t for t in r["tracks"] if t["id"] == B)["takeLanes"][1]["clips"][0]
        self.assertEqual((parked["timelineStartSample"], parked["lengthSamples"]), expected[0:3:2])
        n = find_clip(r, midi)[1]
        self.assertEqual((n["timelineStartSample"], n["lengthSamples"], n["notes"][0]["start"],
                          n["notes"][0]["length"], n["ccs"][0]["time"]), (96000, 24000, 0, 24000, 109))
        self.assertEqual([mk["positionSamples"] for mk in r["markers"]], [1, 96000])
        self.assertEqual(r["automationLanes"][0]["points"][0]["time"], 48000)
        sounds_right(48000)
        state = self.state()
        after = stable(state)

        # The same rate again: an edit like any other, but nothing to undo.
        r = e.result("session.setSampleRate", {"rate": 48000})
        self.assertEqual(r["revision"], state["revision"] + 1)
        self.assertTrue(r["metadata"]["dirty"])
        self.assertEqual(e.result("edit.getHistory")["undo"], history + ["Set sample rate"])

        # Undo and redo rebuild the session at the other rate: the same records, the same sound.
        self.assertEqual(e.result("edit.undo")["undone"], "Set sample rate")
        self.assertEqual(stable(self.state()), before)
        self.assertEqual(e.result("edit.redo")["redone"], "Set sample rate")
        self.assertEqual(stable(self.state()), after)
        sounds_right(48000)
        self.assertEqual(e.result("edit.undo")["undone"], "Set sample rate")
        sounds_right(RATE)

    def test_tempo_points_keep_their_time_across_rate_changes(self):
        e = self.e
        # (points as (seconds × 96 kHz, bpm) set at 96 kHz, the rate changed to, the map expected there)
        cases = [
            ("a change at 8 s stays at 8 s", [(8 * 96000, 140)], 48000, [(8 * 48000, 140.0)]),
            ("points keep their order", [(96000, 90), (96010, 100), (192000, 60)], 44100,
             [(44100, 90.0), (rescaled(96010, 44100, 96000), 100.0), (88200, 60.0)]),
            # 2 and 3 samples at 96 kHz both round to sample 1 at 44.1 kHz: the later tempo holds from there.
            ("two points on one sample keep the later", [(2, 100), (3, 110)], 44100, [(1, 110.0)]),
        ]
        for label, points, rate, expected in cases:
            with self.subTest(label):
                e.result("session.clear")
                e.result("session.setSampleRate", {"rate": 96000})
                for sample, bpm in points:
                    e.result("session.setTempoPoint", {"sample": sample, "bpm": bpm})
                before = self.state()["metadata"]["tempoMap"]
                m = e.result("session.setSampleRate", {"rate": rate})["metadata"]
                self.assertEqual(m["tempoMap"], [{"sample": 0, "bpm": 120.0}] +
                                 [{"sample": s, "bpm": b} for s, b in expected])
                self.assertEqual(e.result("edit.undo")["undone"], "Set sample rate")
                self.assertEqual(self.state()["metadata"]["tempoMap"], before)
                self.assertEqual(before, [{"sample": 0, "bpm": 120.0}] +
                                 [{"sample": s, "bpm": float(b)} for s, b in points])

    def test_frozen_track_follows_every_way_across_a_rate_change(self):
        e = self.e
        A = e.result("session.addTrack", {"name": "frozen"})["trackId"]
        e.result("session.addClip", {"trackId": A, "filePath": self.wav, "timelineStartSample": 0})
        frozen_path = e.result("session.freezeTrack", {"trackId": A, "outDir": self.out()})["frozenPath"]
        project = os.path.join(self.dir, "at44k.qnl")
        e.result("session.save", {"path": project})

        def frozen(state):
            return next(t for t in state["tracks"] if t["id"] == A)["frozen"]

        def plays_at(rate):
            self.assertEqual(self.state()["metadata"]["sampleRate"], float(rate))
            self.assertHeardAt(rate, self.rendered(0, rescaled(30000, rate)), TONE, (0, rescaled(FRAMES, rate)))
            for peak in self.pumped_peaks():
                self.assertAlmostEqual(peak, 0.5, delta=0.01)

        plays_at(RATE)
        self.assertTrue(frozen(e.result("session.setSampleRate", {"rate": 48000})))
        plays_at(48000)
        e.result("edit.undo")
        plays_at(RATE)
        e.result("edit.redo")
        plays_at(48000)
        e.result("edit.undo")

        # A batch that changes the rate and then fails puts the rate back.
        err = e.error("session.applyBatch", {"label": "rate", "ops": [
            {"method": "session.setSampleRate", "params": {"rate": 88200}},
            {"method": "session.removeTrack", "params": {"trackId": "nope"}}]})
        self.assertEqual(err["code"], "QNL-SESSION-0001")
        plays_at(RATE)

        # Loading a project of another rate.
        e.result("session.setSampleRate", {"rate": 96000})
        plays_at(96000)
        e.result("session.load", {"path": project})
        plays_at(RATE)

        # A frozen file that cannot be read again unfreezes its track, which then plays its clip.
        os.remove(frozen_path)
        self.assertFalse(frozen(e.result("session.setSampleRate", {"rate": 48000})))
        plays_at(48000)

        # A clip whose file is gone keeps its rescaled times, silent and marked missing.
        os.remove(self.wav)
        clip = next(t for t in e.result("session.setSampleRate", {"rate": 96000})["tracks"]
                    if t["id"] == A)["clips"][0]
        self.assertEqual((clip["timelineStartSample"], clip["lengthSamples"], clip["missingAsset"]),
                         (0, rescaled(FRAMES, 96000), True))


class PluginStateAcrossRateTest(unittest.TestCase):
    """A plugin is made again at the new rate from the state it has at the
    change, not from the one stored when it was added."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qnl-rate-plugin-")
        self.addCleanup(shutil.rmtree, self.home, True)
        db = os.path.join(self.home, "plugins.json")
        self.gain = "plugin:" + tp.make_database(db, tp.install(self.home, [tp.GAIN]))[tp.GAIN]["identifier"]
        self.wav = os.path.join(self.home, "dc.wav")
        write_wav(self.wav, RATE, [[0.5] * (2 * RATE)], float32=True)
        self.e = Engine(env={"QUENLAR_TEST_MODE": "1", "HOME": self.home, "QUENLAR_PLUGIN_DB": db,
                             "QUENLAR_PLUGIN_ASYNC_LOAD": "0", "QUENLAR_CACHE_DIR": os.path.join(self.home, "cache")})
        self.addCleanup(self.e.close)

    def peaks(self):
        self.e.result("transport.stop")
        self.e.result("transport.locate", {"positionSamples": 0})
        self.e.result("transport.play")
        self.e.result("audio.testPump", {"blocks": 2, "blockSize": BLOCK})
        return self.e.result("audio.testPump", {"blocks": 2, "blockSize": BLOCK})["channelPeaks"]

    def test_automated_parameter_survives_a_rate_change(self):
        e = self.e
        track = e.result("session.addTrack", {})["trackId"]
        e.result("session.addClip", {"trackId": track, "filePath": self.wav, "timelineStartSample": 0})
        insert = e.result("session.addInsert", {"ownerId": track, "type": self.gain})["insertId"]
        for peak in self.peaks():
            self.assertAlmostEqual(peak, 0.5, delta=1e-4)  # the plugin's gain starts at 1
        # Automation moves the live plugin's gain (its parameter "0", 0 .. 2, normalised
        # 0.25 = 0.5) and nothing of the record; the plugin made anew at the new rate
        # follows the lane too, and once the lane goes it plays the record's value again.
        lane = e.result("session.addAutomationLane", {"ownerId": track, "param": "insert:%s:0" % insert})["laneId"]
        e.result("session.setAutomationPoint", {"laneId": lane, "timeSample": 0, "value": 0.25})
        for peak in self.peaks():
            self.assertAlmostEqual(peak, 0.25, delta=1e-4)
        e.result("session.setSampleRate", {"rate": 48000})
        for peak in self.peaks():
            self.assertAlmostEqual(peak, 0.25, delta=1e-4)
        e.result("session.removeAutomationLane", {"laneId": lane})
        for peak in self.peaks():
            self.assertAlmostEqual(peak, 0.5, delta=1e-4)


if __name__ == "__main__":
    unittest.main()
