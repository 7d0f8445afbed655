"""An engine whose pid an earlier engine had, which was killed and left its
plugin instances' exchange blocks and wake semaphores under its names in
/dev/shm, loads its sandboxed plugins all the same: a leftover under one of this
engine's names is replaced, and the plugin plays. Only this test's own names
are made and removed."""

import os
import unittest

import test_plugins as tp
from audio_fixtures import audio_clip, write_project, write_wav

RATE = 44100
DC = 0.5
GAIN = 0.5


class LeftoverBlocksTest(tp.PluginHomeTest):
    VARIANTS = [tp.RAW, tp.GAIN]

    def test_leftovers_under_this_engines_names_do_not_keep_plugins_out(self):
        dc = os.path.join(self.home, "dc.wav")
        write_wav(dc, RATE, [[DC] * RATE], float32=True)
        path = os.path.join(self.home, "leftovers.qnl")
        for plugin in (tp.RAW_NAME, tp.GAIN):
            with self.subTest(plugin=plugin), \
                    self.plugin_engine(QUENLAR_PLUGIN_ASYNC_LOAD="0", QUENLAR_PLUGIN_SANDBOX=None) as e:
                # The names this engine gives its first instances and hosts,
                # as a killed engine with the same pid leaves them.
                leftovers = ["/dev/shm/qnp-%d-%d" % (e.proc.pid, n) for n in range(1, 9)] + \
                            ["/dev/shm/sem.qnh-%d-%d" % (e.proc.pid, n) for n in range(1, 9)]
                for leftover in leftovers:
                    with open(leftover, "xb") as f:
                        f.write(b"\xff" * 4096)
                try:
                    write_project(path, [{"id": "t", "clips": [audio_clip("c", dc, 0, RATE)],
                                          "inserts": [{"id": "g", "type": self.plugin(plugin),
                                                       "params": {"0": GAIN}}]}])
                    insert = e.result("session.load", {"path": path})["tracks"][0]["inserts"][0]
                    self.assertFalse(insert["missing"], insert)
                    self.assertTrue(tp.host_pids(e))
                    # The raw gain and the JUCE gain both scale by twice the value.
                    self.assertAlmostEqual(self.heard_peak(e), DC * 2 * GAIN, places=3)
                finally:
                    for leftover in leftovers:
                        if os.path.exists(leftover):
                            os.unlink(leftover)


if __name__ == "__main__":
    unittest.main()
