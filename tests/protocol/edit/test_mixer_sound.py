"""What the mixer edits sound like, heard block by block through the test pump:
a stereo DC clip (left 0.5, right 0.25) through buses, sends, hardware routes,
the balance and dual pan laws and the master, and automation of faders and of
an insert parameter changing the output where the lane says, and back at the
insert's record once its lane goes."""

import os
import shutil
import tempfile
import unittest

from audio_fixtures import read_audio_file, write_wav
from quenlar_client import Engine

RATE = 44100
BLOCK = 512
LEFT, RIGHT = 0.5, 0.25
SETTLE = 1  # blocks that let fader ramps and the locate fade-in finish


def lg(p):
    """Left factor of the linear balance law: unity at the centre."""
    return 1 - p if p > 0 else 1.0


def rg(p):
    return 1 + p if p < 0 else 1.0


def balance(gain, p, left=LEFT, right=RIGHT):
    return [gain * lg(p) * left, gain * rg(p) * right]


def dual(gain, p, pl, pr):
    return [gain * (lg(p) * lg(pl) * LEFT + lg(p) * lg(pr) * RIGHT),
            gain * (rg(p) * rg(pl) * LEFT + rg(p) * rg(pr) * RIGHT)]


def db(x):
    return 10 ** (x / 20)


class MixerSoundTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-mixsound-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.wav = os.path.join(self.dir, "dc.wav")
        write_wav(self.wav, RATE, [[LEFT] * (2 * RATE), [RIGHT] * (2 * RATE)], float32=True)
        self.e = Engine(env={"QUENLAR_TEST_MODE": "1", "QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")})
        self.addCleanup(self.e.close)

    def fresh(self):
        """An empty session with one stereo track playing the DC clip from 0."""
        self.e.result("session.clear")
        track = self.e.result("session.addTrack")["trackId"]
        self.e.result("session.addClip", {"trackId": track, "filePath": self.wav, "timelineStartSample": 0})
        return track

    def bus(self, **params):
        return self.e.result("session.addBus", params)

    def edit(self, method, params):
        self.e.result("session." + method, params)

    def start(self):
        self.e.result("transport.stop")
        self.e.result("transport.locate", {"positionSamples": 0})
        self.e.result("transport.play")

    def block(self, channels=2):
        return self.e.result("audio.testPump", {"blocks": 1, "blockSize": BLOCK, "channels": channels})["channelPeaks"]

    def steady(self, channels=2):
        """Peaks of three blocks after the settling ones, from the session start."""
        self.start()
        for _ in range(SETTLE):
            self.block(channels)
        return self.e.result("audio.testPump", {"blocks": 3, "blockSize": BLOCK, "channels": channels})["channelPeaks"]

    def assertPeaks(self, got, expected, places=6):
        self.assertEqual(len(got), len(expected))
        for g, x in zip(got, expected):
            self.assertAlmostEqual(g, x, places=places)

    def test_buses_sends_and_routes(self):
        def through_bus(t):
            b = self.bus()["busId"]
            self.edit("setTrackMixer", {"trackId": t, "output": b})
            self.edit("setBusMixer", {"busId": b, "gain": 0.5})

        def through_two_buses(t):
            first, second = self.bus()["busId"], self.bus()["busId"]
            self.edit("setTrackMixer", {"trackId": t, "output": first})
            self.edit("setBusMixer", {"busId": first, "gain": 0.5, "output": second})
            self.edit("setBusMixer", {"busId": second, "gain": 0.5})

        def send(pre_fader):
            def setup(t):
                b = self.bus()["busId"]
                self.edit("setTrackMixer", {"trackId": t, "output": "hw:2", "gain": 0.5})
                self.edit("setSend", {"trackId": t, "busId": b, "gain": 0.5, "preFader": pre_fader})
            return setup

        def send_from_add_bus(t):
            self.edit("setTrackMixer", {"trackId": t, "output": "hw:2"})
            self.bus(sends=[{"trackId": t, "gain": 0.25}])

        def muted_bus(t):
            b = self.bus()["busId"]
            self.edit("setTrackMixer", {"trackId": t, "output": b})
            self.edit("setBusMixer", {"busId": b, "mute": True})

        def bus_to_hardware(t):
            b = self.bus()["busId"]
            self.edit("setTrackMixer", {"trackId": t, "output": b})
            self.edit("setBusMixer", {"busId": b, "output": "hw:4", "gain": 2})

        def removed_bus(t):
            b = self.bus()["busId"]
            self.edit("setTrackMixer", {"trackId": t, "output": b})
            self.edit("setBusMixer", {"busId": b, "gain": 0})
            self.edit("removeBus", {"busId": b})

        silent = [0.0, 0.0]
        cases = [
            ("track through a bus at 0.5", through_bus, 2, balance(0.5, 0)),
            ("through two buses at 0.5 each", through_two_buses, 2, balance(0.25, 0)),
            ("post-fader send at 0.5, track at 0.5 on hw:2", send(False), 4, balance(0.25, 0) + balance(0.5, 0)),
            ("pre-fader send at 0.5, track at 0.5 on hw:2", send(True), 4, balance(0.5, 0) + balance(0.5, 0)),
            ("send made by addBus at 0.25", send_from_add_bus, 4, balance(0.25, 0) + balance(1, 0)),
            ("a muted bus", muted_bus, 2, silent),
            ("a bus on hw:4 at 2", bus_to_hardware, 6, silent + silent + balance(2, 0)),
            ("the bus removed: back on the master", removed_bus, 2, balance(1, 0)),
        ]
        for label, setup, channels, expected in cases:
            with self.subTest(label):
                setup(self.fresh())
                self.assertPeaks(self.steady(channels), expected)

    def test_pan_laws(self):
        def on_bus(params):
            def setup(t):
                b = self.bus()["busId"]
                self.edit("setTrackMixer", {"trackId": t, "output": b})
                self.edit("setBusMixer", dict(params, busId=b))
            return setup

        def track(params):
            return lambda t: self.edit("setTrackMixer", dict(params, trackId=t))

        def with_master(params, gain):
            def setup(t):
                track(params)(t)
                self.edit("setMaster", {"gain": gain})
            return setup

        mono = (LEFT + RIGHT) / 2  # a mono track averages the clip's channels
        cases = [
            ("balance right", track({"pan": 0.5}), balance(1, 0.5)),
            ("balance left, gain 2", track({"pan": -0.5, "gain": 2}), balance(2, -0.5)),
            ("hard left", track({"pan": -1}), balance(1, -1)),
            ("dual, both centred", track({"panL": 0, "panR": 0}), dual(1, 0, 0, 0)),
            ("dual, both left", track({"panL": -1, "panR": -1}), dual(1, 0, -1, -1)),
            ("dual with pan", track({"pan": 0.5, "panL": -1, "panR": 0}), dual(1, 0.5, -1, 0)),
            ("mono track: balance only", track({"channels": 1, "pan": 0.5, "panL": 0}), balance(1, 0.5, mono, mono)),
            ("bus pan", on_bus({"pan": -0.5}), balance(1, -0.5)),
            ("bus dual pan", on_bus({"panL": 0.5, "panR": 0.5}), dual(1, 0, 0.5, 0.5)),
            ("master at 0.5", with_master({"pan": 0.5}, 0.5), balance(0.5, 0.5)),
        ]
        for label, setup, expected in cases:
            with self.subTest(label):
                setup(self.fresh())
                self.assertPeaks(self.steady(), expected)

    def lane(self, owner, param, pts):
        lane = self.e.result("session.addAutomationLane", {"ownerId": owner, "param": param})["laneId"]
        self.edit("setAutomationPoints", {"laneId": lane, "points": [{"timeSample": t, "value": v} for t, v in pts]})
        return lane

    def blocks(self, count):
        self.start()
        return [self.block() for _ in range(count)]

    def test_fader_automation_block_by_block(self):
        steps = [1.0, 0.5, 0.25, 0.0, 0.75, 2.0]
        track = self.fresh()
        self.edit("setTrackMixer", {"trackId": track, "gain": 0.1})  # the lane overrides the fader
        lane = self.lane(track, "gain", [p for k, v in enumerate(steps) for p in ((k * BLOCK, v),
                                                                                   (k * BLOCK + BLOCK - 1, v))])
        for k, peaks in enumerate(self.blocks(len(steps))):
            with self.subTest(block=k):
                self.assertPeaks(peaks, balance(steps[k], 0))

        # A disabled lane leaves the fader.
        self.edit("setAutomationLaneEnabled", {"laneId": lane, "enabled": False})
        self.assertPeaks(self.steady(), balance(0.1, 0))

        # A track's gain follows its lane sample by sample: a block's peak is the
        # lane at its last sample. A pan lane moves the sides apart.
        self.edit("removeAutomationLane", {"laneId": lane})
        end = 8 * BLOCK
        self.lane(track, "gain", [(0, 0.0), (end, 1.0)])
        self.lane(track, "pan", [(0, 0.5), (end, 0.5)])
        for k, peaks in enumerate(self.blocks(8)):
            with self.subTest(ramp_block=k):
                self.assertPeaks(peaks, balance((k * BLOCK + BLOCK - 1) / end, 0.5))

        # A bus's gain follows its lane sample by sample too: the peak is the lane at the block's last sample.
        track = self.fresh()
        bus = self.bus()["busId"]
        self.edit("setTrackMixer", {"trackId": track, "output": bus})
        self.lane(bus, "gain", [(0, 0.0), (end, 1.0)])
        for k, peaks in enumerate(self.blocks(8)):
            with self.subTest(bus_block=k):
                self.assertPeaks(peaks, balance((k * BLOCK + BLOCK - 1) / end, 0))

        # The owner's mode "off" leaves its lanes out.
        self.e.result("transport.setAutomationMode", {"ownerId": bus, "mode": "off"})
        self.assertPeaks(self.steady(), balance(1, 0))

    def test_insert_parameter_automation_block_by_block(self):
        track = self.fresh()
        made = self.bus(inserts=[{"type": "gain"}])
        bus, insert = made["busId"], made["insertIds"][0]
        self.edit("setTrackMixer", {"trackId": track, "output": bus})
        # -12 dB for blocks 0-19, -6 dB for 20-39, 0 dB from 40 on
        self.lane(bus, "insert:%s:gainDb" % insert,
                  [(0, -12), (20 * BLOCK - 1, -12), (20 * BLOCK, -6), (40 * BLOCK - 1, -6), (40 * BLOCK, 0)])
        left = [peaks[0] for peaks in self.blocks(60)]
        for last, level in ((19, -12), (39, -6), (59, 0)):
            with self.subTest(segment_end=last):
                # the processor glides to each value; by a segment's end it is there (a
                # single-precision one-pole settles within a few parts in 1e5)
                self.assertAlmostEqual(left[last], LEFT * db(level), delta=LEFT * db(level) * 1e-4)
                self.assertAlmostEqual(left[last - 1], left[last], places=5)
        for first in (20, 40):
            with self.subTest(segment_start=first):
                # the rise starts in the block where the lane changes, not before
                self.assertGreater(left[first], left[first - 1] * 1.1)

    def test_insert_parameter_back_at_its_record_once_its_lane_goes(self):
        """A gain insert at 0 dB with a lane at -20 dB: whichever way the lane
        stops driving it, playback, both state views and a render give the
        record's 0 dB, without another edit of the insert."""
        def undo_the_lane_and_its_points(lane):
            self.assertEqual(self.e.result("edit.undo")["undone"], "Set automation shape")
            self.assertEqual(self.e.result("edit.undo")["undone"], "Add automation lane")
        ways = {
            "removed": lambda lane: self.edit("removeAutomationLane", {"laneId": lane}),
            "undone with its points": undo_the_lane_and_its_points,
            "disabled": lambda lane: self.edit("setAutomationLaneEnabled", {"laneId": lane, "enabled": False}),
            "emptied": lambda lane: self.edit("removeAutomationPoint", {"laneId": lane, "timeSample": 0}),
            "its owner's mode off": lambda lane: self.e.result(
                "transport.setAutomationMode", {"ownerId": self.track, "mode": "off"}),
            "its owner's mode off, then an edit undone": self.mode_off_then_an_edit_undone,
        }
        out = os.path.join(self.dir, "render.wav")
        for way, leave in ways.items():
            with self.subTest(way=way):
                self.track = self.fresh()
                insert = self.e.result("session.addInsert", {"ownerId": self.track, "type": "gain",
                                                             "params": {"gainDb": 0}})["insertId"]
                lane = self.lane(self.track, "insert:%s:gainDb" % insert, [(0, -20)])
                self.assertSettled([LEFT * db(-20), RIGHT * db(-20)])
                leave(lane)
                self.assertSettled([LEFT, RIGHT])
                shown = self.e.result("session.getState")["tracks"][0]["inserts"][0]["params"]
                reported = self.e.result("session.getInsertState", {"insertId": insert})["params"]
                self.assertEqual(shown, {"gainDb": 0})
                self.assertEqual(reported, {"gainDb": 0})
                self.e.result("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": 4 * BLOCK,
                                                 "bitDepth": 32})
                rendered = read_audio_file(out)["channels"]
                self.assertPeaks([max(c) for c in rendered], [LEFT, RIGHT], places=5)

    def mode_off_then_an_edit_undone(self, lane):
        """An owner's automation mode is the transport's: undo leaves it."""
        self.e.result("transport.setAutomationMode", {"ownerId": self.track, "mode": "off"})
        self.edit("setTrackMixer", {"trackId": self.track, "mute": False})
        self.assertEqual(self.e.result("edit.undo")["undone"], "Track mixer change")

    def assertSettled(self, expected):
        """Peaks of one block, 40 blocks from the start: a gain insert's single-precision
        one-pole glide is within a few parts in 1e5 of its value by then."""
        self.start()
        self.e.result("audio.testPump", {"blocks": 40, "blockSize": BLOCK})
        for got, level in zip(self.block(), expected):
            self.assertAlmostEqual(got, level, delta=level * 1e-4)


if __name__ == "__main__":
    unittest.main()
