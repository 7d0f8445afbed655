"""session.getClipPeaks: per-bucket minimum and maximum of a clip's audio, mono
and per channel, for a ramp and a sine whose values follow from their
formulas; clamps of the bucket count; channel layouts; rounding; refusals."""

import json
import math
import os
import shutil
import struct
import tempfile
import unittest

from audio_fixtures import audio_clip, write_wav
from quenlar_client import Engine

RATE = 48000


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def three_decimals(x):
    """x at three decimals, halves away from zero, in single precision as reported."""
    scaled = f32(f32(x) * 1000.0)
    return f32(math.copysign(math.floor(abs(scaled) + 0.5), scaled) / 1000.0)


def mono_value(channels, i):
    """The mean of all channels at frame i, summed and divided in single precision."""
    total = 0.0
    for ch in channels:
        total = f32(total + f32(ch[i]))
    return f32(total / len(channels))


def expected_peaks(channels, offset, length, buckets):
    """(mono pairs, per-channel pairs) from the definition: equal slices of the clip,
    each slice's minimum and maximum starting from 0, the mono value the mean of all channels."""
    frames = len(channels[0])
    step = max(1, length) / buckets
    mono, per = [], [[] for _ in channels[:2]]
    for b in range(buckets):
        s0 = max(0, offset + int(step * b))
        s1 = min(offset + int(step * (b + 1)), frames)
        values = [mono_value(channels, i) for i in range(s0, s1)]
        mono += [three_decimals(min([0.0] + values)), three_decimals(max([0.0] + values))]
        for c, out in enumerate(per):
            own = [f32(channels[c][i]) for i in range(s0, s1)]
            out += [three_decimals(min([0.0] + own)), three_decimals(max([0.0] + own))]
    return mono, per


class ClipPeaksTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-peaks-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = {"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")}

    def wav(self, name, channels):
        path = os.path.join(self.dir, name + ".wav")
        write_wav(path, RATE, channels, float32=True)
        return path

    def load(self, engine, clips, lanes=None):
        tracks = [{"id": "t%d" % i, "clips": [c]} for i, c in enumerate(clips)]
        if lanes:
            tracks.append(lanes)
        path = os.path.join(self.dir, "peaks.qnl")
        with open(path, "w") as f:
            json.dump({"schemaVersion": 24, "sampleRate": RATE, "tracks": tracks}, f)
        engine.result("session.load", {"path": path})

    def assert_close(self, got, want):
        """Lists of reported values against their decimal values: a reply carries
        single-precision numbers, so 0.123 arrives as the float nearest to it."""
        self.assertEqual(len(got), len(want))
        for g, w in zip(got, want):
            self.assertAlmostEqual(g, w, delta=1e-6)

    def assert_peaks(self, reply, channels, offset, length, buckets):
        mono, per = expected_peaks(channels, offset, length, buckets)
        self.assertEqual(reply["buckets"], buckets)
        self.assertEqual(reply["channels"], len(per))
        self.assertEqual(len(reply["peaks"]), 2 * buckets)
        self.assertEqual(len(reply["channelPeaks"]), len(per))
        for got, want in [(reply["peaks"], mono)] + list(zip(reply["channelPeaks"], per)):
            self.assert_close(got, want)

    def test_ramp_and_sine(self):
        # A stereo ramp from -1 up to 1 (right: half of it, inverted), read from an
        # offset so that the clip runs 100 frames past the end of its file.
        frames = 3200
        ramp = [-1 + 2 * n / (frames - 1) for n in range(frames)]
        ramp_path = self.wav("ramp", [ramp, [-0.5 * v for v in ramp]])
        # A sine of 1 kHz at 48 kHz: every 300-sample bucket holds more than six
        # periods and the samples at a quarter and three quarters of one, so +-0.8 exactly.
        sine = [0.8 * math.sin(2 * math.pi * 1000 * n / RATE) for n in range(4800)]
        sine_path = self.wav("sine", [sine])
        clips = [audio_clip("ramp", ramp_path, 0, 3000, offset=300), audio_clip("sine", sine_path, 0, 4800)]
        with Engine(env=self.env) as e:
            self.load(e, clips)
            for buckets in (16, 100, 512):
                with self.subTest(buckets=buckets):
                    reply = e.result("session.getClipPeaks", {"clipId": "ramp", "buckets": buckets})
                    self.assertEqual(reply["clipId"], "ramp")
                    self.assert_peaks(reply, [ramp, [-0.5 * v for v in ramp]], 300, 3000, buckets)
            # The last of 30 buckets (100 frames each) lies past the file's end: 0, 0.
            tail = e.result("session.getClipPeaks", {"clipId": "ramp", "buckets": 30})["peaks"]
            self.assertEqual(tail[-2:], [0, 0])
            reply = e.result("session.getClipPeaks", {"clipId": "sine", "buckets": 16})
            self.assert_close(reply["peaks"], [-0.8, 0.8] * 16)
            self.assertEqual(len(reply["channelPeaks"]), 1)
            self.assert_close(reply["channelPeaks"][0], [-0.8, 0.8] * 16)
            self.assertEqual(reply["channels"], 1)

    def test_bucket_counts_layouts_and_rounding(self):
        dc_path = self.wav("dc", [[0.12345] * 1000, [-0.0006] * 1000])
        six = self.wav("six", [[0.1 * (c + 1)] * 600 for c in range(6)])
        clips = [audio_clip("dc", dc_path, 0, 1000), audio_clip("six", six, 0, 600),
                 {"id": "midi", "kind": "midi", "timelineStartSample": 0, "lengthSamples": 1000, "notes": []}]
        parked = {"id": "lanes", "activeTakeLaneId": "L1",
                  "takeLanes": [{"id": "L1"}, {"id": "L2", "clips": [audio_clip("parked", dc_path, 0, 1000)]}]}
        with Engine(env=self.env) as e:
            self.load(e, clips, parked)
            for given, used in ((None, 512), (1, 16), (15, 16), (16, 16), (4096, 4096), (4097, 4096),
                                (100000, 4096), (-5, 16), (20.7, 20)):
                with self.subTest(buckets=given):
                    params = {"clipId": "dc"} if given is None else {"clipId": "dc", "buckets": given}
                    reply = e.result("session.getClipPeaks", params)
                    self.assertEqual(reply["buckets"], used)
                    self.assertEqual(len(reply["peaks"]), 2 * used)
            # 0.12345 reads 0.123, -0.0006 reads -0.001; the mono mean (0.061425) reads 0.061.
            reply = e.result("session.getClipPeaks", {"clipId": "dc", "buckets": 16})
            self.assertEqual(len(reply["channelPeaks"]), 2)
            self.assert_close(reply["channelPeaks"][0], [0, 0.123] * 16)
            self.assert_close(reply["channelPeaks"][1], [-0.001, 0] * 16)
            self.assert_close(reply["peaks"], [0, 0.061] * 16)
            # Six channels: two reported, the mono value the mean of all six (0.35).
            reply = e.result("session.getClipPeaks", {"clipId": "six", "buckets": 16})
            self.assertEqual(reply["channels"], 2)
            self.assertEqual(len(reply["channelPeaks"]), 2)
            self.assert_close(reply["channelPeaks"][0], [0, 0.1] * 16)
            self.assert_close(reply["channelPeaks"][1], [0, 0.2] * 16)
            self.assert_close(reply["peaks"], [0, 0.35] * 16)
            # A clip parked on another take lane is found.
            self.assert_close(e.result("session.getClipPeaks", {"clipId": "parked", "buckets": 16})["peaks"],
                              [0, 0.061] * 16)
            # A MIDI clip has no audio: three keys only.
            self.assertEqual(e.result("session.getClipPeaks", {"clipId": "midi"}),
                             {"clipId": "midi", "buckets": 0, "peaks": []})
            for params, code, message in (
                    ({}, "QNL-BRIDGE-0004", "getClipPeaks requires clipId: string."),
                    ({"clipId": 5}, "QNL-BRIDGE-0004", "getClipPeaks requires clipId: string."),
                    ({"clipId": "dc", "buckets": "many"}, "QNL-BRIDGE-0004", None),
                    ({"clipId": "zz"}, "QNL-SESSION-0001", "Unknown clip: zz")):
                with self.subTest(params=params):
                    err = e.error("session.getClipPeaks", params)
                    self.assertEqual(err["code"], code)
                    if message:
                        self.assertEqual(err["message"], message)


if __name__ == "__main__":
    unittest.main()
