"""Plugins whose main buses are not stereo, in process and sandboxed: a
mono-only gain runs on a stereo track as two instances kept in step (both
sides processed, every parameter change, automation, preset, save and load
reaching both), an effect with one input and two outputs hears the mid of the
pair, 0.5 * (L + R), and on a mono track a plugin's output is placed by the
track's pan. Live through the test pump and in offline renders, the same in
both modes."""

import math
import os
import unittest

import test_plugins as tp
from audio_fixtures import audio_clip, read_audio_file, write_project, write_wav

RATE = 44100
FRAMES = RATE // 2
# Two channels that differ, so a lost, silenced or swapped side shows.
AMP_L, FREQ_L = 0.4, 441
AMP_R, FREQ_R = 0.3, 882
MONO_AMP = 0.5
MODES = (("in process", False), ("sandboxed", True))


def left(i):
    return AMP_L * math.sin(2 * math.pi * FREQ_L * i / RATE)


def right(i):
    return AMP_R * math.sin(2 * math.pi * FREQ_R * i / RATE)


def peak(xs):
    return max(abs(x) for x in xs)


def pan_gains(p):
    """The track pan's gains on the left and right side of a centred pair."""
    return (1.0 - p if p > 0 else 1.0), (1.0 + p if p < 0 else 1.0)


class PluginChannelLayoutsTest(tp.PluginHomeTest):
    VARIANTS = [tp.GAIN, tp.MONO_GAIN, tp.MONO_TO_STEREO, tp.MONO_DELAY, tp.MONO_SYNTH]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tone = os.path.join(cls.home, "tone.wav")
        write_wav(cls.tone, RATE, [[left(i) for i in range(FRAMES)], [right(i) for i in range(FRAMES)]],
                  float32=True)
        cls.mono = os.path.join(cls.home, "mono.wav")
        write_wav(cls.mono, RATE, [[MONO_AMP * math.sin(2 * math.pi * 441 * i / RATE) for i in range(FRAMES)]],
                  float32=True)
        # Every peak the pump sees: each tone's extremes fall on whole samples often enough.
        cls.peak_l = peak(left(i) for i in range(FRAMES))
        cls.peak_r = peak(right(i) for i in range(FRAMES))
        cls.peak_mid = peak(0.5 * (left(i) + right(i)) for i in range(FRAMES))

    def engine(self, sandbox):
        return self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", QUENLAR_PLUGIN_SANDBOX=None if sandbox else "0")

    def load(self, e, tracks):
        path = os.path.join(self.home, "layouts.qnl")
        write_project(path, tracks)
        return e.result("session.load", {"path": path})["tracks"]

    def track(self, inserts, tid="t", clip=None, **fields):
        clip = clip or self.tone
        return dict({"id": tid, "clips": [audio_clip("c" + tid, clip, 0, FRAMES)], "inserts": inserts}, **fields)

    def pump(self, e):
        e.result("transport.play")
        peaks = e.result("audio.testPump", {"blocks": 40})["channelPeaks"]
        e.result("transport.stop")
        e.result("transport.locate", {"positionSamples": 0})
        return peaks

    def render(self, e, name):
        out = os.path.join(self.home, name + ".wav")
        e.result("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": FRAMES}, timeout=120)
        return read_audio_file(out)["channels"]

    def cases(self):
        # (label, plugin, track fields, gain parameter, expected peaks left and right)
        g = 0.25  # normalised: a gain of 0.5
        pan_l, pan_r = pan_gains(0.5)
        return [
            ("mono gain on a stereo track", tp.MONO_GAIN, {}, g, (0.5 * self.peak_l, 0.5 * self.peak_r)),
            ("one in, two out on a stereo track", tp.MONO_TO_STEREO, {}, g,
             (0.5 * self.peak_mid, 0.25 * self.peak_mid)),
            ("mono gain on a mono track panned right", tp.MONO_GAIN, {"channels": 1, "pan": 0.5}, g,
             (pan_l * 0.5 * MONO_AMP, pan_r * 0.5 * MONO_AMP)),
            ("one in, two out on a mono track panned left", tp.MONO_TO_STEREO, {"channels": 1, "pan": -0.5}, g,
             (pan_gains(-0.5)[0] * 0.5 * MONO_AMP, pan_gains(-0.5)[1] * 0.25 * MONO_AMP)),
        ]

    def test_both_sides_are_processed_live_and_rendered_alike_in_both_modes(self):
        rendered = {}
        for mode, sandbox in MODES:
            with self.engine(sandbox) as e:
                for label, variant, fields, gain, (want_l, want_r) in self.cases():
                    with self.subTest(mode=mode, case=label):
                        clip = self.mono if fields.get("channels") == 1 else self.tone
                        tracks = self.load(e, [self.track(
                            [{"id": "m", "type": self.plugin(variant), "params": {"0": gain}}], clip=clip, **fields)])
                        self.assertEqual(tracks[0]["inserts"][0]["missing"], False)
                        peaks = self.pump(e)
                        self.assertAlmostEqual(peaks[0], want_l, delta=2e-3)
                        self.assertAlmostEqual(peaks[1], want_r, delta=2e-3)
                        rendered[mode, label] = self.render(e, "%s-%s" % (sandbox, label.replace(" ", "-")))
        for label, variant, fields, gain, _ in self.cases():
            with self.subTest(render=label):
                self.assertEqual(rendered["sandboxed", label], rendered["in process", label])
        # The rendered samples, from the definition of each plugin and of the mid.
        for label, factor_l, factor_r, source_l, source_r in [
                ("mono gain on a stereo track", 0.5, 0.5, left, right),
                ("one in, two out on a stereo track", 0.5, 0.25,
                 lambda i: 0.5 * (left(i) + right(i)), lambda i: 0.5 * (left(i) + right(i)))]:
            with self.subTest(samples=label):
                channels = rendered["in process", label]
                self.assertEqual(len(channels[0]), FRAMES)
                worst = max(max(abs(channels[0][i] - factor_l * source_l(i)),
                                abs(channels[1][i] - factor_r * source_r(i))) for i in range(FRAMES))
                self.assertLess(worst, 1e-6)

    def test_every_change_reaches_both_sides_of_a_mono_pair(self):
        # Each case leaves the insert "m" of the stereo track at a known gain
        # (normalised value: half the gain); both sides must follow it.
        project = os.path.join(self.home, "saved.qnl")

        def set_param(e):
            e.result("session.setInsertParam", {"insertId": "m", "name": "Gain", "value": 0.75})
            return 1.5

        def automate(e):
            lane = e.result("session.addAutomationLane", {"ownerId": "t", "param": "insert:m:0"})["laneId"]
            e.result("session.setAutomationPoint", {"laneId": lane, "timeSample": 0, "value": 0.125})
            e.result("session.setAutomationPoint", {"laneId": lane, "timeSample": FRAMES, "value": 0.125})
            return 0.25

        def preset(e):
            # The other insert's state, read and set on this one.
            blob = e.result("session.getInsertState", {"insertId": "other"})["stateBlob"]
            self.assertNotEqual(blob, "")
            e.result("session.setInsertState", {"insertId": "m", "stateBlob": blob})
            return 0.8

        def undo(e):
            e.result("session.setInsertParam", {"insertId": "m", "name": "Gain", "value": 0.9})
            e.result("session.setInsertParam", {"insertId": "m", "name": "Gain", "value": 0.3})
            e.result("edit.undo")
            return 1.8

        def save_and_load(e):
            e.result("session.setInsertParam", {"insertId": "m", "name": "Gain", "value": 0.35})
            e.result("session.save", {"path": project})
            e.result("session.clear")
            e.result("session.load", {"path": project})
            return 0.7

        cases = [("setInsertParam", set_param), ("automation", automate), ("preset", preset),
                 ("undo", undo), ("save and load", save_and_load)]
        for mode, sandbox in MODES:
            with self.engine(sandbox) as e:
                for label, change in cases:
                    with self.subTest(mode=mode, case=label):
                        self.load(e, [self.track([{"id": "m", "type": self.plugin(tp.MONO_GAIN)},
                                                  {"id": "other", "type": self.plugin(tp.MONO_GAIN),
                                                   "params": {"0": 0.4}, "bypassed": True}])])
                        gain = change(e)
                        peaks = self.pump(e)
                        self.assertAlmostEqual(peaks[0], gain * self.peak_l, delta=2e-3)
                        self.assertAlmostEqual(peaks[1], gain * self.peak_r, delta=2e-3)
                        state = e.result("session.getInsertState", {"insertId": "m"})
                        # A lane's value is the lane's: the insert shows its record's, here
                        # the plugin's default (0.5, a gain of 1).
                        shown = 0.5 if label == "automation" else gain / 2
                        self.assertAlmostEqual(state["params"]["0"], shown, places=5)
                        rendered = self.render(e, "change-%s-%s" % (sandbox, label.replace(" ", "-")))
                        self.assertAlmostEqual(peak(rendered[0]), gain * self.peak_l, delta=2e-3)
                        self.assertAlmostEqual(peak(rendered[1]), gain * self.peak_r, delta=2e-3)

    def test_a_mono_delay_reports_its_latency_and_delays_both_sides(self):
        delay = 64
        for mode, sandbox in MODES:
            with self.engine(sandbox) as e:
                with self.subTest(mode=mode):
                    tracks = self.load(e, [self.track([{"id": "d", "type": self.plugin(tp.MONO_DELAY),
                                                        "params": {"0": 0.25}}])])
                    self.assertEqual(tracks[0]["inserts"][0]["latencySamples"], delay)
                    self.assertEqual(tracks[0]["pathLatencySamples"], delay)
                    channels = self.render(e, "delay-%s" % sandbox)
                    # Whatever the render's alignment, each side is its own tone, halved, shifted alike.
                    shift = next(k for k in range(2 * delay + 1)
                                 if abs(channels[0][k + 100] - 0.5 * left(100)) < 1e-6
                                 and abs(channels[0][k + 101] - 0.5 * left(101)) < 1e-6)
                    worst = max(max(abs(channels[0][i + shift] - 0.5 * left(i)),
                                    abs(channels[1][i + shift] - 0.5 * right(i)))
                                for i in range(delay, FRAMES - 2 * delay))
                    self.assertLess(worst, 1e-6)

    def test_an_instrument_with_one_output_sounds_on_both_sides(self):
        # One note of full velocity: a sine of peak 0.25, on both sides, placed by the pan.
        for mode, sandbox in MODES:
            with self.engine(sandbox) as e:
                for pan in (0.0, 0.5):
                    with self.subTest(mode=mode, pan=pan):
                        e.result("session.clear")
                        tid = e.result("session.addTrack", {"instrument": self.plugin(tp.MONO_SYNTH), "midiClip": {
                            "timelineStartSample": 0, "lengthSamples": RATE,
                            "notes": [{"startSample": 0, "lengthSamples": RATE, "pitch": 69, "velocity": 127}]}})["trackId"]
                        e.result("session.setTrackMixer", {"trackId": tid, "pan": pan})
                        peaks = self.pump(e)
                        gain_l, gain_r = pan_gains(pan)
                        self.assertAlmostEqual(peaks[0], gain_l * 0.25, delta=1e-3)
                        self.assertAlmostEqual(peaks[1], gain_r * 0.25, delta=1e-3)

if __name__ == "__main__":
    unittest.main()
