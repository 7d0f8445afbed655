"""A latency a plugin reports is held to the engine's bound (0 to 2^24
samples) however it is hosted, through the real binary: the raw test gain
(hosted by the engine's own VST3 hosting, through its UTF-16 class info) and
its reset-on-activate copy (hosted by JUCE's) report as their latency, an
unsigned 32-bit count, what their control file says, and the insert's
`latencySamples` and the track's `pathLatencySamples` show it held (never
negative, never past the bound) in process and sandboxed (where the plugin host's load, prepare and block
answers carry it). A render through it still ends."""

import itertools
import os
import unittest

import test_plugins as tp
from audio_fixtures import audio_clip, read_audio_file, write_project, write_wav

RATE = 44100
FRAMES = 4096
MAX_LATENCY = 1 << 24
MODES = {"in process": "0", "sandboxed": None}
# (reported, held when the engine hosts the plugin, held when JUCE's VST3
# hosting does): past the signed 32-bit range, the largest unsigned count, just
# past the bound, inside it. JUCE's hosting takes a count as a signed int and
# makes a negative one 0, so a count of 2^31 or more reaches the engine as 0.
CASES = [((1 << 31) + 7, MAX_LATENCY, 0), ((1 << 32) - 1, MAX_LATENCY, 0),
         (MAX_LATENCY + 1, MAX_LATENCY, MAX_LATENCY), (1000, 1000, 1000)]


RESET, RESET_NAME = "QuenlarRawResetOnActivate", "Quenlar Raw Reset On Activate"


class ReportedLatencyTest(tp.PluginHomeTest):
    VARIANTS = [tp.RAW, RESET]
    # bundle: (name, whether JUCE's VST3 hosting runs it)
    PLUGINS = {tp.RAW: (tp.RAW_NAME, False), RESET: (RESET_NAME, True)}

    def test_a_reported_latency_is_held_to_the_bound(self):
        dc = os.path.join(self.home, "dc.wav")
        write_wav(dc, RATE, [[0.5] * FRAMES], float32=True)
        project = os.path.join(self.home, "latent.qnl")
        for (bundle, (name, by_juce)), (mode, sandbox), (reported, held_own, held_juce) in itertools.product(
                self.PLUGINS.items(), MODES.items(), CASES):
            held = held_juce if by_juce else held_own
            write_project(project, [{"id": "t", "clips": [audio_clip("c", dc, 0, FRAMES)],
                                     "inserts": [{"id": "g", "type": self.plugin(name)}]}])
            with open(os.path.join(self.control, bundle + ".latency"), "w") as f:
                f.write("%d\n" % reported)
            with self.subTest(plugin=bundle, mode=mode, reported=reported), \
                    self.plugin_engine(QUENLAR_PLUGIN_SANDBOX=sandbox, QUENLAR_PLUGIN_ASYNC_LOAD="0") as e:
                e.result("session.load", {"path": project})
                track = e.result("session.getState")["tracks"][0]
                self.assertFalse(track["inserts"][0]["missing"])
                self.assertEqual((track["inserts"][0]["latencySamples"], track["pathLatencySamples"]),
                                 (held, held))
                # Blocks through it keep the bound (sandboxed: each block's answer carries it).
                self.heard_peak(e)
                track = e.result("session.getState")["tracks"][0]
                self.assertEqual((track["inserts"][0]["latencySamples"], track["pathLatencySamples"]),
                                 (held, held))
                out = os.path.join(self.home, "render.wav")
                e.result("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": FRAMES,
                                            "bitDepth": 32}, timeout=300)
                self.assertEqual([len(c) for c in read_audio_file(out)["channels"]], [FRAMES, FRAMES])
                self.assertIsNone(e.proc.poll())


if __name__ == "__main__":
    unittest.main()
