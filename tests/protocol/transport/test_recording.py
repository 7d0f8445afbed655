"""Recording through the device-less block pump: "transport.record" and the
recording path of "transport.stop" as the front end sees them. The test input
is a 441 Hz sine of amplitude 0.5 on the left input and its exact negation on
the right, one period every 100 samples at 44.1 kHz, starting at phase 0 with
the engine's first pumped block."""

import math
import os
import shutil
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from jack_server import read_wav  # noqa: E402
from quenlar_client import Engine, wait_until  # noqa: E402

TONE_ENV = {"QUENLAR_TEST_MODE": "1", "QUENLAR_TEST_INPUT_TONE_HZ": "441"}
INT64_MAX = 2 ** 63 - 1
MAX_COUNT_IN = 2 ** 40 - 1
MAX_POSITION = 2 ** 61
TYPES_USAGE = ("transportRecord punchInSample, punchOutSample, countInBars, preRollSamples, inputQuantizeSamples "
               "and sampleRate must be numbers, midiMode a string and newTakeLane a boolean.")


def tone(n):
    """The n-th sample of the left test input, counted from the first pumped sample."""
    return 0.5 * math.sin(2.0 * math.pi * n / 100.0)


def wav_format(path):
    """(format code, channels, sample rate, bits) of a WAV file's fmt chunk."""
    with open(path, "rb") as f:
        data = f.read()
    i = data.find(b"fmt ")
    kind, channels, rate, _, _, bits = struct.unpack("<HHIIHH", data[i + 8:i + 24])
    return kind, channels, rate, bits


class RecordingTest(unittest.TestCase):
    pumped = 0  # samples of test input pumped so far in this test's engine

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.e = Engine(env=TONE_ENV)
        self.addCleanup(self.e.close)

    def armed_track(self, name="t", channels=None):
        params = {"name": name}
        if channels is not None:
            params["channels"] = channels
        track = self.e.result("session.addTrack", params)["trackId"]
        self.e.result("session.setTrackArmed", {"trackId": track, "armed": True, "inputChannel": 0})
        return track

    def record(self, **params):
        params.setdefault("takeDir", self.dir)
        return self.e.result("transport.record", params)

    def pump(self, blocks, block_size=512):
        self.e.result("audio.testPump", {"blocks": blocks, "blockSize": block_size})

    def track_state(self, track):
        return next(t for t in self.e.result("session.getState")["tracks"] if t["id"] == track)

    def history(self):
        return self.e.result("edit.getHistory")["undo"]

    def assert_tone(self, samples, first):
        """samples is the test input from pumped sample `first` on, without a gap."""
        worst = max(abs(v - tone(first + k)) for k, v in enumerate(samples))
        self.assertLess(worst, 1e-6)

    def test_exact_take_and_its_clip(self):
        # The playhead starts at punch-in minus pre-roll; 10 blocks of 512 are pumped.
        pumped = 5120
        for punch_in, punch_out, pre_roll, rate in ((1000, None, 300, None), (1000, 3000, 0, 48000),
                                                    (0, None, 0, None)):
            with self.subTest(punchIn=punch_in, punchOut=punch_out, preRoll=pre_roll):
                e = self.e
                e.result("session.clear")
                track = self.armed_track()
                params = {"punchInSample": punch_in, "preRollSamples": pre_roll}
                if punch_out is not None:
                    params["punchOutSample"] = punch_out
                if rate is not None:
                    params["sampleRate"] = rate
                pumped_before = self.pumped
                state = self.record(**params)
                start = punch_in - pre_roll
                self.assertEqual((state["state"], state["positionSamples"], state["recording"]),
                                 ("playing", start, True))
                self.pump(10)
                self.pumped += pumped
                stop = e.result("transport.stop")
                self.assertEqual((stop["state"], stop["recording"], stop["recordedMidi"]), ("stopped", False, []))
                end = start + pumped if punch_out is None else min(punch_out, start + pumped)
                (take,) = stop["recordedTakes"]
                self.assertEqual({k: take[k] for k in ("trackId", "startSample", "lengthSamples", "droppedSamples",
                                                       "takes", "takeLaneIds")},
                                 {"trackId": track, "startSample": punch_in, "lengthSamples": end - punch_in,
                                  "droppedSamples": 0, "takes": 1, "takeLaneIds": []})
                self.assertEqual(take["clipIds"], [take["clipId"]])
                path = take["filePath"]
                self.assertTrue(path.startswith(self.dir + "/take-") and path.endswith(".wav"), path)
                self.assertEqual(wav_format(path), (3, 2, rate or 44100, 32))
                left, right = read_wav(path)
                self.assertEqual(len(left), end - punch_in)
                self.assertEqual(right, [-v for v in left])
                # The first recorded sample is the input at the punch-in.
                self.assert_tone(left, pumped_before + punch_in - start)

                (clip,) = self.track_state(track)["clips"]
                self.assertEqual({k: clip[k] for k in ("id", "kind", "filePath", "timelineStartSample",
                                                       "sourceOffsetSamples", "lengthSamples", "missingAsset")},
                                 {"id": take["clipId"], "kind": "audio", "filePath": path,
                                  "timelineStartSample": punch_in, "sourceOffsetSamples": 0,
                                  "lengthSamples": end - punch_in, "missingAsset": False})

    def test_loop_passes_become_take_lanes(self):
        # Loop 1000..3000 (2000 samples), pumped in blocks of 500 so that no block wraps.
        cases = (
            # (punch-in, pumped, expected (source offset, length) of every pass)
            (1000, 8000, [(0, 2000), (2000, 2000), (4000, 2000), (6000, 2000)]),
            (1000, 7000, [(0, 2000), (2000, 2000), (4000, 2000), (6000, 1000)]),
        )
        for punch_in, pumped, passes in cases:
            with self.subTest(pumped=pumped):
                e = self.e
                e.result("session.clear")
                track = self.armed_track()
                e.result("transport.setLoop", {"enabled": True, "startSample": 1000, "endSample": 3000})
                first = self.pumped
                self.record(punchInSample=punch_in)
                self.pump(pumped // 500, 500)
                self.pumped += pumped
                (take,) = e.result("transport.stop")["recordedTakes"]
                self.assertEqual((take["lengthSamples"], take["droppedSamples"], take["takes"]), (pumped, 0, 4))
                self.assertEqual(take["clipId"], take["clipIds"][-1])
                self.assertEqual(take["takeLaneIds"], [track + ":lane:%d" % n for n in (2, 3, 4)])
                state = self.track_state(track)
                lanes = state["takeLanes"]
                self.assertEqual([(l["id"], l["name"], l["active"]) for l in lanes],
                                 [(track + ":lane:%d" % n, "Take %d" % n, n == 1) for n in (1, 2, 3, 4)])
                placed = [lane["clips"] for lane in lanes[1:]] + [state["clips"]]
                self.assertEqual([[(c["id"], c["timelineStartSample"], c["sourceOffsetSamples"],
                                    c["lengthSamples"]) for c in clips] for clips in placed],
                                 [[(cid, 1000, off, length)] for cid, (off, length) in zip(take["clipIds"], passes)])
                # The file holds the passes one after another.
                left, right = read_wav(take["filePath"])
                self.assertEqual(len(left), pumped)
                self.assert_tone(left, first)

        # Shorter than two loop lengths, or started after the loop start: one clip, no lane.
        # From 1500, each pass after the first starts at 1000, before the punch-in, so
        # only its last 1500 samples are captured: 6000 pumped record 1500 x 3.
        for punch_in, pumped, recorded in ((1000, 3000, 3000), (1500, 6000, 4500)):
            with self.subTest(punchIn=punch_in, pumped=pumped):
                e = self.e
                e.result("session.clear")
                track = self.armed_track()
                e.result("transport.setLoop", {"enabled": True, "startSample": 1000, "endSample": 3000})
                self.record(punchInSample=punch_in)
                self.pump(pumped // 500, 500)
                self.pumped += pumped
                (take,) = e.result("transport.stop")["recordedTakes"]
                self.assertEqual((take["takes"], take["takeLaneIds"]), (1, []))
                state = self.track_state(track)
                self.assertEqual([(c["timelineStartSample"], c["lengthSamples"]) for c in state["clips"]],
                                 [(punch_in, recorded)])
                self.assertEqual(len(state["takeLanes"]), 1)

    def test_refusals(self):
        e = self.e
        self.assertEqual(e.error("transport.record", {"takeDir": self.dir}),
                         {"code": "QNL-SESSION-0006", "message": "No armed tracks to record.", "recoverable": True})
        for params in ({}, {"takeDir": 5}):
            self.assertEqual(e.error("transport.record", params)["message"],
                             "transportRecord requires takeDir: string.")
        track = self.armed_track()
        for key, bad in (("punchInSample", "1"), ("countInBars", [1]), ("sampleRate", True),
                         ("midiMode", 1), ("newTakeLane", "yes"), ("preRollSamples", None)):
            with self.subTest(key=key):
                self.assertEqual(e.error("transport.record", {"takeDir": self.dir, key: bad}),
                                 {"code": "QNL-BRIDGE-0004", "message": TYPES_USAGE, "recoverable": True})
        # Take files only get a rate that some device runs at; a refusal writes no file.
        for rate in (0, -44100, 7999.5, 768001, 1e308):
            with self.subTest(sampleRate=rate):
                self.assertEqual(e.error("transport.record", {"takeDir": self.dir, "sampleRate": rate}),
                                 {"code": "QNL-BRIDGE-0004", "recoverable": True,
                                  "message": "transportRecord sampleRate must be from 8000 to 768000."})
        self.assertEqual(os.listdir(self.dir), [])
        # A take folder below a regular file cannot be made.
        blocker = os.path.join(self.dir, "file")
        open(blocker, "w").close()
        err = e.error("transport.record", {"takeDir": blocker + "/takes"})
        self.assertEqual(err["code"], "QNL-FILE-0003")
        prefix = "Cannot open take file for writing: " + blocker + "/takes/take-"
        self.assertTrue(err["message"].startswith(prefix) and err["message"].endswith(".wav"), err["message"])
        idle = e.result("transport.getState")
        self.assertEqual((idle["state"], idle["recording"]), ("stopped", False))
        self.assertEqual(self.history(), ["Add track"])

        self.record()
        self.assertEqual(e.error("transport.record", {"takeDir": self.dir}),
                         {"code": "QNL-SESSION-0006", "message": "Already recording.", "recoverable": True})
        (take,) = e.result("transport.stop")["recordedTakes"]
        # Nothing was pumped: an empty take without clips, its file a valid empty WAV.
        self.assertEqual(take["lengthSamples"], 0)
        self.assertNotIn("clipId", take)
        self.assertEqual(read_wav(take["filePath"]), [[], []])
        self.assertEqual(self.track_state(track)["clips"], [])
        # A stop without a recording has no recording keys.
        self.assertNotIn("recordedTakes", e.result("transport.stop"))

    def test_live_peaks_and_bucket_clamps(self):
        self.armed_track()
        self.record(punchInSample=0)
        self.pump(10)  # 5120 frames: 20 complete peak buckets of 256
        # The recorder's writer takes the frames on its own thread, after its idle sleep.
        (live,) = wait_until(lambda: self.e.result("session.getRecordingState", {"buckets": 8})["takes"],
                             lambda takes: [t["lengthSamples"] for t in takes] == [5120])
        self.assertEqual(live["lengthSamples"], 5120)
        # Every 256-frame bucket holds whole periods of +-0.5 on both channels.
        for requested, buckets in ((3, 8), (8, 8), (100000, 4096), (1e300, 4096), (-5, 8), (None, 256)):
            with self.subTest(buckets=requested):
                params = {} if requested is None else {"buckets": requested}
                state = self.e.result("session.getRecordingState", params)
                (live,) = state["takes"]
                self.assertEqual((state["recording"], live["startSample"], live["buckets"]), (True, 0, buckets))
                self.assertEqual(live["peaks"], [-0.5, 0.5] * buckets)
        self.e.result("transport.stop")
        self.assertEqual(self.e.result("session.getRecordingState")["takes"], [])

    def test_one_record_undo_entry(self):
        e = self.e
        track = self.armed_track()
        self.record()
        self.pump(4)
        (take,) = e.result("transport.stop")["recordedTakes"]
        self.assertEqual(self.history(), ["Add track", "Record"])
        e.result("edit.undo")
        self.assertEqual(self.track_state(track)["clips"], [])
        e.result("edit.redo")
        self.assertEqual([c["id"] for c in self.track_state(track)["clips"]], [take["clipId"]])

        # With newTakeLane the entry is made by transport.record, once, before the new lanes.
        other = self.armed_track("u")
        # Arming is no part of the project document: the rebuild by undo and redo disarmed the track.
        e.result("session.setTrackArmed", {"trackId": track, "armed": True, "inputChannel": 0})
        e.result("transport.locate", {"positionSamples": 0})
        revision = e.result("session.getRevision")["revision"]
        state = self.record(newTakeLane=True)
        self.assertEqual(state["recording"], True)
        self.assertGreater(e.result("session.getRevision")["revision"], revision)
        self.assertEqual(self.history(), ["Add track", "Record", "Add track", "Record"])
        for t in (track, other):
            lanes = self.track_state(t)["takeLanes"]
            self.assertEqual([(l["name"], l["active"]) for l in lanes], [("Take 1", False), ("Take 2", True)])
        self.pump(2)
        takes = e.result("transport.stop")["recordedTakes"]
        self.assertEqual(self.history(), ["Add track", "Record", "Add track", "Record"])
        old = self.track_state(track)
        self.assertEqual([c["id"] for c in old["clips"]], [takes[0]["clipId"]])
        self.assertEqual([c["id"] for c in old["takeLanes"][0]["clips"]], [take["clipId"]])
        # Undo removes the clips and the lanes of the recording.
        e.result("edit.undo")
        for t, clips in ((track, [take["clipId"]]), (other, [])):
            state = self.track_state(t)
            self.assertEqual([c["id"] for c in state["clips"]], clips)
            self.assertEqual(len(state["takeLanes"]), 1)

    def test_count_in_then_recording(self):
        # 120 bpm in 4/4 at 44.1 kHz: one bar of count-in is 4 x 22050 samples.
        e = self.e
        self.armed_track()
        state = self.record(punchInSample=0, countInBars=1)
        self.assertEqual((state["state"], state["countInRemainingSamples"], state["recording"]),
                         ("stopped", 88200, True))
        self.pump(172)  # 88064 samples of count-in
        state = e.result("transport.getState")
        self.assertEqual((state["state"], state["countInRemainingSamples"], state["positionSamples"]),
                         ("stopped", 136, 0))
        self.pump(1)  # the count-in runs out inside this block
        self.assertEqual(e.result("transport.getState")["state"], "playing")
        self.pump(4)
        (take,) = e.result("transport.stop")["recordedTakes"]
        self.assertEqual((take["startSample"], take["lengthSamples"]), (0, 4 * 512))
        left, _ = read_wav(take["filePath"])
        self.assert_tone(left, 173 * 512)

    def test_out_of_range_positions_are_clamped(self):
        # Punch positions and the playhead are held to +-2^61, the playback range,
        # so pumping, the recording state (a MIDI take's length is the playhead
        # minus the punch-in) and the takes never overflow.
        e = self.e
        self.armed_track()
        instrument = e.result("session.addTrack", {"instrument": "synth"})["trackId"]
        e.result("session.setTrackArmed", {"trackId": instrument, "armed": True})
        cases = (
            # (params, position, state, count-in, punch-in of the takes)
            ({"punchInSample": 1e300}, MAX_POSITION, "playing", 0, MAX_POSITION),
            ({"punchInSample": -1e300, "preRollSamples": 1e300}, 0, "playing", 0, -MAX_POSITION),
            ({"punchInSample": -INT64_MAX - 1}, 0, "playing", 0, -MAX_POSITION),
            ({"punchInSample": 5, "preRollSamples": -1e300}, MAX_POSITION, "playing", 0, 5),
            ({"punchInSample": 7, "punchOutSample": 1e300}, 7, "playing", 0, 7),
            ({"punchInSample": 7, "punchOutSample": -1e300}, 7, "playing", 0, 7),
            ({"punchInSample": 7, "countInBars": 1e300}, 7, "stopped", MAX_COUNT_IN, 7),
            ({"punchInSample": 7, "countInBars": -1e300}, 7, "playing", 0, 7),
            ({"punchInSample": 7, "inputQuantizeSamples": 1e300}, 7, "playing", 0, 7),
            ({"punchInSample": 2 ** 64 + 5}, MAX_POSITION, "playing", 0, MAX_POSITION),
        )
        for params, position, run, count_in, punch_in in cases:
            with self.subTest(params=params):
                state = self.record(**params)
                try:
                    self.assertEqual((state["positionSamples"], state["state"], state["countInRemainingSamples"]),
                                     (position, run, count_in))
                    self.pump(2)
                    if run == "playing":
                        position = min(position + 1024, MAX_POSITION)
                    recording = e.result("session.getRecordingState")
                    self.assertEqual(recording["positionSamples"], position)
                    (live,) = recording["takes"]
                    self.assertEqual(live["startSample"], punch_in)
                    # A MIDI take ends at the punch-out (default 2^62, held to 2^61).
                    punch_out = max(-MAX_POSITION, min(MAX_POSITION, params.get("punchOutSample", 2 ** 62)))
                    (midi,) = recording["midi"]
                    self.assertEqual((midi["startSample"], midi["lengthSamples"]),
                                     (punch_in, max(0, min(position, punch_out) - punch_in)))
                finally:
                    (take,) = e.result("transport.stop")["recordedTakes"]
                self.assertEqual(take["startSample"], punch_in)


if __name__ == "__main__":
    unittest.main()
