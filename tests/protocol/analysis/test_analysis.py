"""The analysis commands on sessions loaded from project files made in the test:
the report of known mixes, scoping to tracks, the refusals, the history, the
cached graph's release and the comparison of two sources."""

import json
import math
import os
import shutil
import struct
import tempfile
import unittest

from audio_fixtures import audio_clip, sine, write_wav
from quenlar_client import Engine

RATE = 44100
METRIC_KEYS = {"peak", "peakDb", "truePeak", "truePeakDb", "rms", "rmsDb", "lufsApprox", "crestDb", "headroomDb",
               "correlation", "stereoWidth", "clippedSamples", "centroidHz", "lra", "shortTermLufs",
               "shortTermHopSeconds", "spectral", "spectral8"}
BANDS = ["sub", "low", "lowMid", "mid", "upperMid", "presence", "high", "air"]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def cut(x, k):
    return ("%.6f" % x)[:k]


def quarter_rate_tone(amplitude, frames):
    """A tone at a quarter of the rate, starting at its crest: samples a, 0, -a, 0, ...
    so its sample peak is exactly a and its RMS exactly a / sqrt(2)."""
    return [amplitude * math.cos(math.pi * n / 2) for n in range(frames)]


def square(amplitude, frames):
    return [amplitude if (n // 10) % 2 == 0 else -amplitude for n in range(frames)]


class AnalysisTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-analysis-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.e = Engine(env={"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")})
        self.addCleanup(self.e.close)
        self.files = 0

    def wav(self, *channels):
        self.files += 1
        path = os.path.join(self.dir, "f%d.wav" % self.files)
        write_wav(path, RATE, list(channels), float32=True)
        return path

    def track(self, tid, path, frames, **fields):
        t = {"id": tid, "clips": [audio_clip(tid + "-clip", path, 0, frames)]}
        t.update(fields)
        return t

    def load(self, tracks, master_gain=1.0):
        path = os.path.join(self.dir, "p%d.json" % self.files)
        with open(path, "w") as f:
            json.dump({"schemaVersion": 24, "sampleRate": RATE, "masterGain": master_gain, "tracks": tracks}, f)
        self.e.result("session.load", {"path": path})

    def test_report_of_a_known_mix(self):
        frames = RATE  # one second
        self.load([self.track("t1", self.wav(quarter_rate_tone(0.25, frames)), frames)])
        report = self.e.result("analysis.run")
        self.assertEqual(report["analysisVersion"], 2)
        self.assertEqual(report["engineVersion"], "0.2.0")
        self.assertIsInstance(report["timestampMs"], int)
        self.assertEqual((report["startSample"], report["lengthSamples"]), (0, frames))
        self.assertEqual(report["durationSeconds"], 1.0)
        self.assertEqual(report["sampleRate"], float(RATE))
        m = report["metrics"]
        self.assertEqual(set(m), METRIC_KEYS)
        self.assertAlmostEqual(m["peak"], 0.25, places=7)
        self.assertAlmostEqual(m["rms"], 0.25 / math.sqrt(2), places=6)
        self.assertAlmostEqual(m["crestDb"], 20 * math.log10(math.sqrt(2)), places=4)
        self.assertAlmostEqual(m["headroomDb"], -20 * math.log10(0.25), places=5)
        # Mono on a centred track: both channels identical.
        self.assertAlmostEqual(m["correlation"], 1.0, places=9)
        self.assertEqual(m["stereoWidth"], 0.0)
        self.assertEqual(m["clippedSamples"], 0)
        # One second is ten 100 ms blocks: one short-term window.
        self.assertEqual(len(m["shortTermLufs"]), 1)
        self.assertEqual(m["shortTermHopSeconds"], 1.0)
        self.assertEqual(m["lra"], 0.0)
        self.assertEqual(set(m["spectral8"]), set(BANDS))
        # 11025 Hz lies in the 10 kHz to 20 kHz band.
        self.assertEqual(max(m["spectral8"], key=m["spectral8"].get), "air")
        self.assertAlmostEqual(sum(m["spectral"].values()), 1.0, places=6)
        # Bright (all energy above 5 kHz) and crushed (3 dB of crest); nothing else.
        self.assertEqual([r["id"] for r in report["recommendations"]], ["bright", "crushed"])
        crushed = report["recommendations"][1]
        self.assertEqual(crushed, {
            "id": "crushed", "category": "dynamics", "severity": "low", "confidence": 0.55,
            "title": "Low dynamic range",
            "explanation": "Crest factor is 3.01 dB; heavy limiting or dense material leaves little transient "
                           "contrast."})

    def test_recommendations_of_rendered_mixes(self):
        n = 8820  # 0.2 s
        tone = sine(1000, RATE, n, 0.125)
        cases = [
            # Every frame clips; 0 dB of crest, yet never "crushed" beside "clipping".
            ("clipping square at full scale", [(square(1.0, n),)], ["clipping", "too-loud"]),
            ("peak at 0.95", [(quarter_rate_tone(0.95, n),)], ["headroom", "too-loud", "bright", "crushed"]),
            ("anti-phase", [(tone, [-x for x in tone])], ["phase", "crushed"]),
            ("two centred tracks", [(tone,), (tone,)], ["narrow", "crushed"]),
            ("quiet", [(sine(1000, RATE, n, 0.01),)], ["too-quiet", "crushed"]),
            ("bass", [(sine(50, RATE, n, 0.25),)], ["low-heavy", "crushed"]),
        ]
        for name, sources, expected in cases:
            with self.subTest(name):
                self.load([self.track("t%d" % i, self.wav(*chans), n) for i, chans in enumerate(sources)])
                report = self.e.result("analysis.run")
                self.assertEqual([r["id"] for r in report["recommendations"]], expected)
                m = report["metrics"]
                for r in report["recommendations"]:
                    if r["id"] == "clipping":
                        self.assertEqual(m["clippedSamples"], n)
                        self.assertEqual(r["explanation"], "%d samples exceed 0 dBFS. Reduce the master gain to "
                                                           "restore ~1 dB of headroom." % n)
                        self.assertEqual(r["action"], {"method": "session.setMaster",
                                                       "params": {"gain": f32(10 ** (-1 / 20))}})
                    if r["id"] == "headroom":
                        self.assertEqual(r["action"], {"method": "session.setMaster", "params": {"gain": f32(0.85)}})
                    if r["id"] == "too-quiet":
                        self.assertEqual(r["explanation"], "Integrated loudness \u2248 %s LUFS (approx); raising the "
                                         "master would better use the available range." % cut(m["lufsApprox"], 6))
                    if r["id"] == "phase":
                        self.assertAlmostEqual(m["correlation"], -1.0, places=9)
                        self.assertEqual(r["explanation"], "Left/right correlation is low (-1.00); the mix may lose "
                                                           "energy in mono playback.")

    def test_clipping_action_scales_the_master_gain(self):
        n = 4410
        self.load([self.track("t", self.wav(quarter_rate_tone(0.6, n)), n)], master_gain=2.0)
        report = self.e.result("analysis.run")
        peak_db = report["metrics"]["peakDb"]
        self.assertAlmostEqual(peak_db, 20 * math.log10(1.2), places=5)
        clipping = report["recommendations"][0]
        self.assertEqual(clipping["id"], "clipping")
        self.assertAlmostEqual(clipping["action"]["params"]["gain"], 2.0 * 10 ** (-(peak_db + 1) / 20), places=6)

    def test_track_scope_and_unmute(self):
        n = 4410
        self.load([self.track("a", self.wav(quarter_rate_tone(0.25, n)), n),
                   self.track("b", self.wav(quarter_rate_tone(0.5, n)), n, mute=True)])
        peak = lambda params: self.e.result("analysis.run", params)["metrics"]["peak"]
        self.assertAlmostEqual(peak({}), 0.25, places=7)  # b is muted in the session
        self.assertAlmostEqual(peak({"trackIds": ["a", "nope", 7]}), 0.25, places=7)
        self.assertEqual(peak({"trackIds": ["b"]}), 0.0)
        self.assertAlmostEqual(peak({"trackIds": ["b"], "unmute": True}), 0.5, places=7)
        self.assertAlmostEqual(peak({"trackIds": ["a", "b"], "unmute": True}), 0.75, places=7)
        # A range inside the clip, and one past the session's end.
        r = self.e.result("analysis.run", {"startSample": 100, "lengthSamples": 1000})
        self.assertEqual((r["startSample"], r["lengthSamples"]), (100, 1000))
        self.assertEqual(self.e.result("analysis.run", {"startSample": n, "lengthSamples": 500})["metrics"]["peak"],
                         0.0)
        r = self.e.result("analysis.run", {"startSample": 410})
        self.assertEqual(r["lengthSamples"], n - 410)

    def test_refusals(self):
        bridge = "QNL-BRIDGE-0004"
        empty_run = ("QNL-SESSION-0006", "Nothing to analyze: the session is empty in this range.")
        cases = [
            ("analysis.run", {}, empty_run),
            ("analysis.compare", {"a": {"trackIds": ["x"]}, "b": {"trackIds": ["y"]}},
             ("QNL-SESSION-0006", "Nothing to compare: the session is empty in this range.")),
        ]
        for method, params, (code, message) in cases:
            with self.subTest(method=method, session="empty"):
                err = self.e.error(method, params)
                self.assertEqual((err["code"], err["message"]), (code, message))
        n = 4410
        self.load([self.track("a", self.wav(sine(440, RATE, n)), n)])
        unknown = ("QNL-SESSION-0001", "None of those trackIds are in the session; trackIds must come from "
                                       "session.getState.")
        needs = ("QNL-SESSION-0006", "analysis.compare needs a.trackIds and b.trackIds \u2014 the two sources to "
                                     "measure against each other.")
        cases = [
            ("analysis.run", {"startSample": n}, empty_run),
            ("analysis.run", {"trackIds": ["x"]}, unknown),
            ("analysis.compare", {"a": {"trackIds": ["a"]}}, needs),
            ("analysis.compare", {"a": {"trackIds": ["a"]}, "b": {"trackIds": [5]}}, needs),
            ("analysis.compare", {"a": {"trackIds": ["a"]}, "b": {"trackIds": ["x"]}}, unknown),
            ("analysis.compare", {"a": {"trackIds": ["a"]}, "b": {"trackIds": ["a"]}, "startSample": n}, (
                "QNL-SESSION-0006", "Nothing to compare: the session is empty in this range.")),
        ]
        for method, params, (code, message) in cases:
            with self.subTest(method=method, params=params):
                err = self.e.error(method, params)
                self.assertEqual((err["code"], err["message"], err["recoverable"]), (code, message, True))
        for method, params in [("analysis.run", []), ("analysis.run", {"startSample": "0"}),
                               ("analysis.run", {"lengthSamples": True}), ("analysis.run", {"keepClones": 1}),
                               ("analysis.run", {"unmute": "yes"}),
                               ("analysis.compare", {"a": ["a"], "b": {"trackIds": ["a"]}})]:
            with self.subTest(method=method, params=params):
                self.assertEqual(self.e.error(method, params)["code"], bridge)
        # Refused runs leave no report behind.
        self.assertEqual(self.e.result("analysis.history"), {"reports": []})

    def test_history_keeps_the_last_twenty_runs(self):
        n = 4410
        self.load([self.track("a", self.wav(sine(440, RATE, n)), n)])
        runs = [self.e.result("analysis.run", {"lengthSamples": 100 * (i + 1)}) for i in range(21)]
        self.e.result("analysis.compare", {"a": {"trackIds": ["a"]}, "b": {"trackIds": ["a"]}})
        history = self.e.result("analysis.history")["reports"]
        self.assertEqual(len(history), 20)
        for entry, run in zip(history, runs[1:]):
            self.assertEqual(entry, {"analysisVersion": 2, "timestampMs": run["timestampMs"],
                                     "durationSeconds": run["durationSeconds"], "metrics": run["metrics"],
                                     "recommendationCount": len(run["recommendations"])})
        self.assertEqual([e["durationSeconds"] for e in history], [100 * (i + 1) / RATE for i in range(1, 21)])
        # A load keeps the history.
        self.load([self.track("a", self.wav(sine(440, RATE, n)), n)])
        self.assertEqual(len(self.e.result("analysis.history")["reports"]), 20)

    def test_release_drops_the_cached_graph(self):
        n = 4410
        self.load([self.track("a", self.wav(sine(440, RATE, n)), n)])
        self.assertEqual(self.e.result("analysis.release"), {"released": False})
        self.e.result("analysis.run")  # without keepClones nothing is cached
        self.assertEqual(self.e.result("analysis.release"), {"released": False})
        first = self.e.result("analysis.run", {"keepClones": True})
        second = self.e.result("analysis.run", {"keepClones": True})
        self.assertEqual(first["metrics"], second["metrics"])
        self.assertEqual(self.e.result("analysis.release"), {"released": True})
        self.assertEqual(self.e.result("analysis.release"), {"released": False})
        for drop in ("session.load", "session.clear"):
            with self.subTest(drop):
                self.load([self.track("a", self.wav(sine(440, RATE, n)), n)])
                self.e.result("analysis.run", {"keepClones": True})
                if drop == "session.load":
                    self.load([self.track("a", self.wav(sine(440, RATE, n)), n)])
                else:
                    self.e.result("session.clear")
                self.assertEqual(self.e.result("analysis.release"), {"released": False})
        self.assertEqual(len(self.e.result("analysis.history")["reports"]), 5)

    def test_compare(self):
        n = 8820
        self.load([self.track("loud", self.wav(sine(1000, RATE, n, 0.5)), n),
                   self.track("soft", self.wav(sine(1000, RATE, n, 0.25)), n),
                   self.track("bass", self.wav(sine(60, RATE, n, 0.5)), n)])
        same = self.e.result("analysis.compare", {"a": {"trackIds": ["loud"]}, "b": {"trackIds": ["loud"]}})
        self.assertEqual(same["analysisVersion"], 2)
        self.assertEqual((same["startSample"], same["lengthSamples"], same["sampleRate"]), (0, n, float(RATE)))
        self.assertAlmostEqual(same["correlation"], 1.0, places=9)
        self.assertEqual(same["levelDifferenceDb"], 0.0)
        self.assertEqual(same["bandDeltaDb"], {b: 0.0 for b in BANDS})
        self.assertEqual(same["a"], same["b"])
        self.assertEqual(set(same["a"]), {"rmsDb", "lufsApprox", "spectral8", "centroidHz"})
        self.assertEqual(same["bandOverlap"], same["a"]["spectral8"])
        self.assertAlmostEqual(same["overlapScore"], 1.0, places=6)
        self.assertEqual(same["dominantSharedBand"], "upperMid")

        # Half the amplitude: 6.02 dB lower in level and in every band that has energy.
        half = self.e.result("analysis.compare", {"a": {"trackIds": ["loud"]}, "b": {"trackIds": ["soft"]}})
        six = 20 * math.log10(2)
        self.assertAlmostEqual(half["levelDifferenceDb"], six, places=5)
        self.assertAlmostEqual(half["bandDeltaDb"]["upperMid"], six, places=4)
        self.assertAlmostEqual(half["correlation"], 1.0, places=9)

        # Different tones: the shared band is the one where the weaker of the two is largest.
        apart = self.e.result("analysis.compare", {"a": {"trackIds": ["loud"]}, "b": {"trackIds": ["bass"]},
                                                   "lengthSamples": 4410, "startSample": 2205})
        self.assertEqual((apart["startSample"], apart["lengthSamples"]), (2205, 4410))
        self.assertLess(abs(apart["correlation"]), 0.05)
        a8, b8 = apart["a"]["spectral8"], apart["b"]["spectral8"]
        self.assertEqual(apart["bandOverlap"], {b: min(a8[b], b8[b]) for b in BANDS})
        self.assertAlmostEqual(apart["overlapScore"], sum(min(a8[b], b8[b]) for b in BANDS), places=12)
        # Equal RMS, so band energies compare as the shares do.
        self.assertEqual(apart["dominantSharedBand"], max(BANDS, key=lambda b: min(a8[b], b8[b])))


if __name__ == "__main__":
    unittest.main()
