"""A plugin that fails during "session.freezeTrack", "analysis.run" or
"analysis.compare" (its host crashes or is killed, or it stalls past the
deadline; at the start of the job or in its middle; an effect or an
instrument) fails the job with "QNL-PLUGIN-0004": no frozen file and the track
not frozen, no analysis report kept; a stall shorter than the deadline does
not fail it (see plugin_failures)."""

import math
import os
import unittest

from plugin_failures import DC, SINE_PEAK, PluginFailureTest, read_audio_file


def db(x):
    return 20 * math.log10(x)


class JobPluginFailureTest(PluginFailureTest):

    def test_freeze_track(self):
        def job(e, tracks, plugin):
            track = tracks[plugin[0]]

            def final_names():
                frozen = [t["frozen"] for t in e.result("session.getState")["tracks"] if t["id"] == track]
                self.assertEqual(frozen, [False])
                return [os.path.join(self.out, name) for name in os.listdir(self.out)]

            def check(reply):
                self.assertEqual(reply["leftOutPlugins"], [])
                left = read_audio_file(reply["frozenPath"])["channels"][0]
                if plugin[0] == "Drums":
                    self.assertLess(max(abs(x - DC * 1.5) for x in left), 1e-6)
                else:  # the sine alone: mean 0, peak 0.25
                    self.assertAlmostEqual(sum(left) / len(left), 0.0, delta=1e-3)
                    self.assertAlmostEqual(max(left), SINE_PEAK, delta=2e-3)
                e.result("session.unfreezeTrack", {"trackId": track})
            return ("session.freezeTrack", {"trackId": track, "outDir": self.out}, final_names, check)
        self.run_table(job, 1)

    def test_analysis_run(self):
        def job(e, tracks, plugin):
            def check(report):
                self.assertEqual(report["leftOutPlugins"], [])
                # DC x 1.5 under a sine of peak 0.25.
                self.assertAlmostEqual(report["metrics"]["peak"], DC * 1.5 + SINE_PEAK, delta=2e-3)
            return ("analysis.run", {}, lambda: [], check)
        self.run_table(job, 0)

    def test_analysis_compare(self):
        def job(e, tracks, plugin):
            def check(reply):
                self.assertEqual(reply["leftOutPlugins"], [])
                # A DC of 0.75, a sine of peak 0.25 (its RMS 0.25 / sqrt(2)).
                self.assertAlmostEqual(reply["a"]["rmsDb"], db(DC * 1.5), delta=0.05)
                self.assertAlmostEqual(reply["b"]["rmsDb"], db(SINE_PEAK / math.sqrt(2)), delta=0.05)
            params = {"a": {"trackIds": [tracks["Drums"]]}, "b": {"trackIds": [tracks["Keys"]]}}
            return ("analysis.compare", params, lambda: [], check)
        self.run_table(job, 1)


if __name__ == "__main__":
    unittest.main()
