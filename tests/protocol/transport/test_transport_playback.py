"""The transport heard through the block pump ("audio.testPump", no device): the
playhead after pumped blocks with loops and locates, the 256-sample fade-in
after playback starts or the playhead jumps (and none at a loop wrap), the
metronome's clicks and the preview click, measured by the pump's channel peaks."""

import math
import os
import shutil
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from audio_fixtures import audio_clip, write_project, write_wav  # noqa: E402
from quenlar_client import Engine  # noqa: E402

RATE = 44100
FRAMES = 200000
LEVEL = 0.5
BEAT = RATE * 60 // 120  # the default tempo: 120 quarter notes a minute in 4/4


def advance(p, n, loop):
    """The playhead after a playing block of n samples from p (loop = (start, end) or None)."""
    new = p + n
    if loop is not None and p < loop[1] <= new:
        new = loop[0] + (new - loop[1]) % (loop[1] - loop[0])
    return new


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def click(sound, accent, n):
    """Sample n of a click ("beep" or "cowbell"), single precision at each step."""
    t = f32(n / RATE)
    if sound == "beep":
        w = f32(9424.778) if accent else f32(6283.1855)
        env = f32(1.0 - f32(n / 1400.0))
        return f32(math.sin(f32(w * t)) * f32(env * env))
    w1, w2, decay = (3688.23, 5309.2915, 0.055) if accent else (3103.8936, 4467.3447, 0.035)
    w1, w2 = f32(w1), f32(w2)
    tones = (math.sin(w1 * t) + 0.33 * math.sin(f32(3 * w1) * t)) + (math.sin(w2 * t) + 0.33 * math.sin(f32(3 * w2) * t))
    return 0.55 * math.exp(-t / decay) * tones * 0.5


def click_peak(sound, accent, gain, first, count):
    """Peak of clicks samples first .. first + count - 1 at the mixing level."""
    return max(abs(click(sound, accent, n)) for n in range(first, first + count)) * f32(gain) * 0.35


class PlaybackTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-play-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        wav = os.path.join(self.dir, "dc.wav")
        write_wav(wav, RATE, [[LEVEL] * FRAMES] * 2, float32=True)
        project = os.path.join(self.dir, "dc.qnl")
        write_project(project, [{"id": "dc", "clips": [audio_clip("c", wav, 0, FRAMES)]}])
        self.e = Engine(env={"QUENLAR_TEST_MODE": "1", "QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")})
        self.addCleanup(self.e.close)
        self.e.result("session.load", {"path": project})

    def pump(self, size, blocks=1):
        return self.e.result("audio.testPump", {"blockSize": size, "blocks": blocks})["channelPeaks"]

    def position(self):
        return self.e.result("transport.getState")["positionSamples"]

    def test_playhead_after_pumped_blocks(self):
        # (command before pumping, block size, blocks, loop in force or None)
        steps = [
            (("transport.play", {}), 512, 10, None),
            (("transport.locate", {"positionSamples": 1000}), 512, 1, None),  # a locate while playing
            (("transport.setLoop", {"enabled": True, "startSample": 48000, "endSample": 96000}), 8192, 1,
             (48000, 96000)),
            (("transport.locate", {"positionSamples": 95000}), 2048, 1, (48000, 96000)),
            (None, 8192, 7, (48000, 96000)),  # several wraps
            (("transport.setLoop", {"enabled": False, "startSample": 48000, "endSample": 96000}), 8192, 7, None),
            (("transport.setLoop", {"enabled": True, "startSample": 1000, "endSample": 1500}), 16, 3, (1000, 1500)),
            (("transport.stop", {}), 512, 4, "stopped"),
        ]
        expected = 0
        for command, size, blocks, loop in steps:
            with self.subTest(command=command, size=size, blocks=blocks):
                if command is not None:
                    self.e.result(*command)
                    if command[0] == "transport.locate":
                        expected = command[1]["positionSamples"]
                if loop != "stopped":
                    for _ in range(blocks):
                        expected = advance(expected, size, loop)
                self.pump(size, blocks)
                self.assertEqual(self.position(), expected)
        # The rule itself, on a known case: loop 48000..96000, 95000 + 2048 wraps to 48000 + 1048.
        self.assertEqual(advance(95000, 2048, (48000, 96000)), 49048)

    def test_fade_in_after_start_and_jumps_but_not_at_a_wrap(self):
        def fade_peaks(blocks):
            # Block k of 16 samples peaks at its last sample, faded by (16k + 15) / 256, up to 1.
            return [LEVEL * min((16 * k + 15) / 256, 1.0) for k in range(blocks)]

        silent = self.pump(16)
        self.assertEqual(silent, [0.0, 0.0])
        self.e.result("transport.play")
        self.assertEqual([self.pump(16)[0] for _ in range(18)], fade_peaks(18))
        self.e.result("transport.locate", {"positionSamples": 50000})
        self.assertEqual([self.pump(16)[1] for _ in range(18)], fade_peaks(18))
        # A loop whose end lies 8 samples into the next block: the wraps are no jumps.
        self.e.result("transport.setLoop", {"enabled": True, "startSample": 40000, "endSample": self.position() + 8})
        self.assertEqual([self.pump(16) for _ in range(40)], [[LEVEL, LEVEL]] * 40)
        # Locating to where the playhead is anyway is no jump either.
        self.e.result("transport.locate", {"positionSamples": self.position()})
        self.assertEqual(self.pump(16), [LEVEL, LEVEL])
        # Stopping and playing again fades in again.
        self.e.result("transport.stop")
        self.pump(8192, 2)  # the stop tail ends
        self.e.result("transport.play")
        self.assertEqual([self.pump(16)[0] for _ in range(3)], fade_peaks(3))

    def test_metronome_clicks_on_the_beats(self):
        # No clips: the clicks alone. (sound, gain, beat index; beat 4 opens the second bar, accented)
        self.e.result("session.load", {"path": self.empty_project()})
        cases = [("beep", 1.0, 1), ("beep", 2.0, 4), ("cowbell", 0.5, 1), ("cowbell", 0.9, 8)]
        self.e.result("transport.play")
        for sound, gain, beat in cases:
            with self.subTest(sound=sound, gain=gain, beat=beat):
                self.e.result("transport.setMetronome", {"enabled": True, "sound": sound, "gain": gain})
                # The block before the beat (it fades in after the locate) holds no click.
                self.e.result("transport.locate", {"positionSamples": beat * BEAT - 512})
                self.assertEqual(self.pump(512), [0.0, 0.0])
                peaks = self.pump(512)
                self.assertAlmostEqual(peaks[0], click_peak(sound, beat % 4 == 0, gain, 0, 512), delta=1e-5)
                self.assertEqual(peaks[1], peaks[0])
        self.e.result("transport.setMetronome", {"enabled": False})
        self.e.result("transport.locate", {"positionSamples": 4 * BEAT})
        self.assertEqual(self.pump(512, 4), [0.0, 0.0])

    def test_preview_click_while_stopped(self):
        self.e.result("session.load", {"path": self.empty_project()})
        self.assertEqual(self.pump(512, 4), [0.0, 0.0])
        state = self.e.result("transport.setMetronome", {"preview": True})
        self.assertEqual(state["metronome"], False)
        # The accented beep from its start, 1400 samples long, whether or not the metronome is on.
        first = self.pump(512)
        self.assertAlmostEqual(first[0], click_peak("beep", True, 1.0, 0, 512), delta=1e-5)
        rest = self.pump(512, 2)
        self.assertAlmostEqual(rest[0], click_peak("beep", True, 1.0, 512, 888), delta=1e-5)
        self.assertEqual(self.pump(512, 4), [0.0, 0.0])
        # Another sound and gain.
        self.e.result("transport.setMetronome", {"sound": "cowbell", "gain": 2.0, "preview": True})
        self.assertAlmostEqual(self.pump(8192)[1], click_peak("cowbell", True, 2.0, 0, int(RATE * 0.18)), delta=1e-5)
        self.assertEqual(self.pump(8192), [0.0, 0.0])

    def test_extreme_positions_are_clamped_and_play(self):
        # Every position the playback path sees is clamped to 2^61, so sums of a
        # few of them never overflow: a playhead, a loop and clips at the ends of
        # the int64 range play (silence, finite meters) without wrapping around.
        top, bottom = 2 ** 63 - 1, -2 ** 63
        wav = os.path.join(self.dir, "dc.wav")
        clip = audio_clip("far", wav, top, top, offset=bottom)
        clip.update({"fadeInSamples": top, "fadeOutSamples": bottom})
        project = os.path.join(self.dir, "extreme.qnl")
        write_project(project, [{"id": "dc", "clips": [audio_clip("c", wav, 0, FRAMES), clip,
                                                       audio_clip("before", wav, bottom, top, offset=top)]}])
        state = self.e.result("session.load", {"path": project})
        clips = {c["id"]: c for c in state["tracks"][0]["clips"]}
        self.assertEqual((clips["far"]["timelineStartSample"], clips["far"]["sourceOffsetSamples"],
                          clips["far"]["lengthSamples"]), (2 ** 61, -2 ** 61, 2 ** 61))
        self.assertEqual((clips["before"]["timelineStartSample"], clips["before"]["sourceOffsetSamples"]),
                         (-2 ** 61, 2 ** 61))
        # "session.addClip" holds them the same way; the length of a clip whose
        # offset lies far before its audio is held too.
        for start, offset, expected in ((bottom, bottom, (-2 ** 61, -2 ** 61, 2 ** 61)),
                                        (top, top, (2 ** 61, 2 ** 61, 0))):
            added = self.e.result("session.addClip", {"trackId": "dc", "filePath": wav, "timelineStartSample": start,
                                                      "sourceOffsetSamples": offset})
            clip = next(c for c in added["tracks"][0]["clips"] if c["id"] == added["clipId"])
            self.assertEqual((clip["timelineStartSample"], clip["sourceOffsetSamples"], clip["lengthSamples"]),
                             expected)
        self.e.result("transport.setMetronome", {"enabled": True})
        loop = self.e.result("transport.setLoop", {"enabled": True, "startSample": top - 10, "endSample": top})["loop"]
        self.assertEqual(loop, {"enabled": False, "startSample": 2 ** 61, "endSample": 2 ** 61})
        self.e.result("transport.play")
        for position in (top, 2 ** 61 - 1000, 0):
            with self.subTest(position=position):
                self.assertEqual(self.e.result("transport.locate", {"positionSamples": position})["positionSamples"],
                                 min(position, 2 ** 61))
                peaks = self.pump(512, 4)
                self.assertTrue(all(isinstance(p, float) and math.isfinite(p) for p in peaks), peaks)
                # The playhead moves on, and parks at 2^61.
                self.assertEqual(self.position(), min(min(position, 2 ** 61) + 2048, 2 ** 61))
        self.e.result("transport.setMetronome", {"enabled": False})
        self.assertAlmostEqual(self.pump(512)[0], LEVEL, delta=1e-6)   # the clip at 0 still plays

    def empty_project(self):
        path = os.path.join(self.dir, "empty.qnl")
        write_project(path, [])
        return path


if __name__ == "__main__":
    unittest.main()
