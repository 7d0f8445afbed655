"""A mono effect (one mono input, one mono output) runs on a stereo track as
two instances, one per side, and behaves alike in process and sandboxed:
parameters set by name give the same `params` in both modes and the same
samples, which follow the plugin's definition on both sides; two renders in
one engine are identical; and the samples and values stay the same through a
state copy ("session.setInsertState" with another insert's stateBlob, and
"session.copyInsert") and through "session.save" and "session.load" in a
fresh engine. The plugin is the raw test plugin's QuenlarRawMonoShaper, whose
three parameters all shape its sound (a wrong value on either side shows);
the JUCE-built mono gain runs the same rows. Through the real binary."""

import math
import os
import unittest

import test_plugins as tp
from audio_fixtures import audio_clip, read_audio_file, write_project, write_wav

RATE = 44100
FRAMES = RATE // 8
MODES = {"in process": "0", "sandboxed": None}
MONO_SHAPER = "QuenlarRawMonoShaper"
MONO_SHAPER_NAME = "Quenlar Raw Mono Shaper"


def f32(x):
    import struct
    return struct.unpack("<f", struct.pack("<f", x))[0]


def shaper(settings):
    """The shaper's output for one input sample (RawMonoVariant.h), in float arithmetic."""
    gain, drive, bias = (f32(settings[k]) for k in ("Gain", "Drive", "Bias"))

    def out(x):
        s = f32(f32(2.0 * gain) * x)
        return f32(f32(s / f32(1.0 + f32(f32(4.0 * drive) * abs(s)))) + f32(bias - 0.5))
    return out


def mono_gain(settings):
    """The JUCE-built mono gain: a linear gain of 2 * the normalised value."""
    gain = f32(2.0 * f32(settings["Gain"]))
    return lambda x: f32(gain * x)


# Each plugin: its bundle, the name its database entry has, the settings set by
# name, the keys `params` shows them under, and its output per input sample.
PLUGINS = {
    "raw mono shaper": (MONO_SHAPER, MONO_SHAPER_NAME, {"Gain": 0.7, "Drive": 0.4, "Bias": 0.625},
                        {"Gain": "0", "Drive": "1", "Bias": "2"}, shaper),
    "JUCE mono gain": (tp.MONO_GAIN, tp.MONO_GAIN, {"Gain": 0.3}, {"Gain": "0"}, mono_gain),
}


class DualMonoTest(tp.PluginHomeTest):
    VARIANTS = [MONO_SHAPER, tp.MONO_GAIN]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Another sound on each side, so that a side that plays the other's values shows.
        cls.left = [f32(0.6 * math.sin(2 * math.pi * 441 * n / RATE)) for n in range(FRAMES)]
        cls.right = [f32(0.3 * math.sin(2 * math.pi * 882 * n / RATE) - 0.2) for n in range(FRAMES)]
        cls.input = os.path.join(cls.home, "input.wav")
        write_wav(cls.input, RATE, [cls.left, cls.right], float32=True)

    def out(self, *parts):
        return os.path.join(self.home, *parts)

    def engine(self, sandbox):
        return self.plugin_engine(QUENLAR_PLUGIN_SANDBOX=sandbox, QUENLAR_PLUGIN_ASYNC_LOAD="0",
                                  QUENLAR_CHAIN_SUSPEND_MS="0")

    def project(self, name):
        """Three tracks of the same stereo clip: t with the plugin (m), u with
        another instance of it at its defaults (n), w with no insert."""
        path = self.out("%s.qnl" % name)
        plugin = self.plugin(PLUGINS[name][1])
        write_project(path, [
            {"id": "t", "clips": [audio_clip("ct", self.input, 0, FRAMES)], "inserts": [{"id": "m", "type": plugin}]},
            {"id": "u", "clips": [audio_clip("cu", self.input, 0, FRAMES)], "inserts": [{"id": "n", "type": plugin}]},
            {"id": "w", "clips": [audio_clip("cw", self.input, 0, FRAMES)]}])
        return path

    def render(self, e, name):
        path = self.out(name)
        e.result("render.offline", {"outPath": path, "startSample": 0, "lengthSamples": FRAMES, "bitDepth": 32},
                 timeout=120)
        return read_audio_file(path)["channels"]

    def stems(self, e, name):
        reply = e.result("render.exportStems", {"outDir": self.out(name), "bitDepth": 32, "lengthSamples": FRAMES},
                         timeout=120)
        return {stem["trackId"]: read_audio_file(stem["outPath"])["channels"] for stem in reply["stems"]}

    def params(self, e, insert):
        return e.result("session.getInsertState", {"insertId": insert})["params"]

    def assert_same(self, got, want, what):
        self.assertEqual(len(got), len(want), what)
        for c, (g, w) in enumerate(zip(got, want)):
            self.assertEqual(len(g), len(w), what)
            wrong = [i for i in range(len(g)) if g[i] != w[i]]
            self.assertEqual(wrong, [], "%s, channel %d: %d samples differ, the first at %s: %r against %r" % (
                what, c, len(wrong), wrong[:1], g[wrong[0]] if wrong else None, w[wrong[0]] if wrong else None))

    def run_mode(self, name, mode, sandbox):
        """What one mode gives: the settings' `params` and track t's samples,
        each checked against itself through renders, copies, save and load."""
        _, _, settings, keys, effect = PLUGINS[name]
        tag = "%s-%s" % (name.replace(" ", "-"), "sandboxed" if sandbox is None else "in-process")
        saved = self.out(tag + ".qnl")
        with self.engine(sandbox) as e:
            e.result("session.load", {"path": self.project(name)})
            for parameter, value in settings.items():
                e.result("session.setInsertParam", {"insertId": "m", "name": parameter, "value": value})
            params = self.params(e, "m")
            for parameter, value in settings.items():
                self.assertAlmostEqual(params[keys[parameter]], value, places=6, msg=parameter)

            first = self.render(e, tag + "-1.wav")
            self.assert_same(self.render(e, tag + "-2.wav"), first, "a second render")
            stems = self.stems(e, tag + "-stems")
            played = stems["t"]
            out = effect(settings)
            expected = [[out(x) for x in self.left], [out(x) for x in self.right]]
            for c in range(2):
                wrong = [i for i in range(FRAMES) if abs(played[c][i] - expected[c][i]) > 1e-6]
                self.assertEqual(wrong, [], "channel %d against the plugin's definition: first at %s, %r against %r"
                                 % (c, wrong[:1], played[c][wrong[0]] if wrong else None,
                                    expected[c][wrong[0]] if wrong else None))
            self.assert_same(stems["w"], [self.left, self.right], "the track without insert")

            # A state copy onto the other instance, and the insert copied to the third track.
            blob = e.result("session.getInsertState", {"insertId": "m"})["stateBlob"]
            e.result("session.setInsertState", {"insertId": "n", "stateBlob": blob})
            copy = e.result("session.copyInsert", {"insertId": "m", "ownerId": "w"})["insertId"]
            for insert in ("n", copy):
                self.assertEqual(self.params(e, insert), params, insert)
            copied = self.stems(e, tag + "-copied")
            for track in ("t", "u", "w"):
                self.assert_same(copied[track], played, "track %s after the copies" % track)
            mixed = self.render(e, tag + "-mixed.wav")
            self.assert_same(self.render(e, tag + "-mixed-2.wav"), mixed, "a second render after the copies")
            e.result("session.save", {"path": saved})

        with self.engine(sandbox) as e:
            e.result("session.load", {"path": saved})
            for insert in ("m", "n", copy):
                self.assertEqual(self.params(e, insert), params, "%s after a load" % insert)
            self.assert_same(self.render(e, tag + "-loaded.wav"), mixed, "a render after save and load")
            loaded = self.stems(e, tag + "-loaded")
            for track in ("t", "u", "w"):
                self.assert_same(loaded[track], played, "track %s after save and load" % track)
        return params, played

    def test_a_mono_pair_keeps_its_settings_in_both_modes(self):
        for name in PLUGINS:
            with self.subTest(plugin=name):
                if PLUGINS[name][1] not in self.plugins:
                    self.skipTest("%s is not built" % name)
                given = {}
                for mode, sandbox in MODES.items():
                    with self.subTest(mode=mode):
                        given[mode] = self.run_mode(name, mode, sandbox)
                if len(given) == len(MODES):
                    (params_a, played_a), (params_b, played_b) = given.values()
                    self.assertEqual(params_a, params_b, "params in process and sandboxed")
                    self.assert_same(played_a, played_b, "samples in process and sandboxed")


if __name__ == "__main__":
    unittest.main()
