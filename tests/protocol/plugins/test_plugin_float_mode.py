"""Renders through every test plugin are the same bit for bit in process and
sandboxed: every call into a plugin runs with denormals flushed to zero, in
the engine and in the plugin host alike. QuenlarRawEcho (a feedback of 0.9
per sample, on the VST3 interfaces alone, so no framework sets the mode for
it) lets a burst decay through the denormal range: its tail reaches zero
from the smallest normal float on, never through denormals."""

import os
import struct
import unittest

import test_plugins as tp
from audio_fixtures import audio_clip, read_audio_file, write_project, write_wav

RATE = 44100
LENGTH = 4096
BURST = 64
LEVEL = 0.5
SMALLEST_NORMAL = 2.0 ** -126
MODES = {"in process": "0", "sandboxed": None}
ECHO = "QuenlarRawEcho"
ECHO_NAME = "Quenlar Rå Echo"
LAZY = "QuenlarRawGainLazy"
LAZY_NAME = "Quenlar Rå Gain Lazy"
# Effects by plugin name; the synth plays a note on a track of its own.
EFFECTS = [tp.RAW_NAME, LAZY_NAME, ECHO_NAME, tp.GAIN, tp.DELAY, tp.NO_EDITOR]


def as_float32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


class FloatModeTest(tp.PluginHomeTest):
    VARIANTS = [tp.RAW, LAZY, ECHO, tp.GAIN, tp.DELAY, tp.NO_EDITOR, tp.SYNTH]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.burst = os.path.join(cls.home, "burst.wav")
        write_wav(cls.burst, RATE, [[LEVEL] * BURST + [0.0] * (LENGTH - BURST)] * 2, float32=True)

    def render_through(self, e, effect):
        path = os.path.join(self.home, "project.qnl")
        write_project(path, [{"id": "t", "clips": [audio_clip("c", self.burst, 0, LENGTH)],
                              "inserts": [{"id": "g", "type": self.plugin(effect), "params": {"0": 0.5}}]}])
        e.result("session.load", {"path": path})
        e.result("session.addTrack", {"instrument": self.plugin(tp.SYNTH), "midiClip": {
            "timelineStartSample": 0, "lengthSamples": BURST,
            "notes": [{"startSample": 0, "lengthSamples": BURST, "pitch": 69, "velocity": 100}]}})
        out = os.path.join(self.home, "out.wav")
        e.result("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": LENGTH, "bitDepth": 32},
                 timeout=120)
        return read_audio_file(out)["channels"]

    def test_renders_are_bit_identical_between_the_modes(self):
        renders = {}
        for mode, sandbox in MODES.items():
            with self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", QUENLAR_PLUGIN_SANDBOX=sandbox) as e:
                for effect in EFFECTS:
                    renders[mode, effect] = self.render_through(e, effect)
        for effect in EFFECTS:
            with self.subTest(effect):
                a, b = renders["in process", effect], renders["sandboxed", effect]
                self.assertEqual(len(a), 2)
                self.assertEqual(len(a[0]), LENGTH)
                self.assertTrue(any(x != 0 for x in a[0]))
                # Compared as the bits of the float samples, so -0.0 and 0.0 differ too.
                bits = lambda channels: [struct.pack("<%df" % len(c), *c) for c in channels]
                self.assertEqual(bits(a), bits(b))

    def test_the_echo_tail_is_flushed_to_zero_in_both_modes(self):
        for mode, sandbox in MODES.items():
            with self.subTest(mode), self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0",
                                                       QUENLAR_PLUGIN_SANDBOX=sandbox) as e:
                path = os.path.join(self.home, "echo.qnl")
                write_project(path, [{"id": "t", "clips": [audio_clip("c", self.burst, 0, LENGTH)],
                                      "inserts": [{"id": "g", "type": self.plugin(ECHO_NAME),
                                                   "params": {"0": 0.5}}]}])
                e.result("session.load", {"path": path})
                out = os.path.join(self.home, "echo.wav")
                e.result("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": LENGTH,
                                            "bitDepth": 32}, timeout=120)
                left = read_audio_file(out)["channels"][0]
                # The echo in float32 (gain 2 * 0.5 = 1): each sample the input
                # plus 0.9 times the one before, flushed to zero below the
                # smallest normal float.
                expected, y = [], 0.0
                feedback = as_float32(0.9)
                for n in range(LENGTH):
                    x = LEVEL if n < BURST else 0.0
                    y = as_float32(x + as_float32(feedback * y))
                    if abs(y) < SMALLEST_NORMAL:
                        y = 0.0
                    expected.append(y)
                self.assertEqual(left, expected)
                last = max(n for n, x in enumerate(expected) if x != 0)
                self.assertLess(last, LENGTH - 100)  # the tail reached zero inside the render
                self.assertTrue(all(x == 0 or abs(x) >= SMALLEST_NORMAL for x in left))


if __name__ == "__main__":
    unittest.main()
