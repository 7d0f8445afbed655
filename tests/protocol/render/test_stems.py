"""render.exportStems: the stems of a session sum to its mix (bit for bit where
the mix is a plain float sum), file names made of the track names, progress
events that carry the stem number and count, the track selection, and the
refusals, among them sample rates that are no rates (non-finite numbers do not
get past the JSON reader, so zero, negative and too high ones stand for them)."""

import os
import shutil
import struct
import tempfile
import unittest

from audio_fixtures import audio_clip, read_audio_file, write_wav
from quenlar_client import Engine
from render_session import FRAMES, RATE, make_session
import json


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def progress_events(engine):
    return [e["data"] for e in engine.events if e.get("event") == "render.progress"]


def write_tracks(path, tracks, rate=RATE, **extra):
    with open(path, "w") as f:
        json.dump(dict({"schemaVersion": 24, "sampleRate": rate, "tracks": tracks}, **extra), f)


class StemExportTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-stems-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = {"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")}

    def stems(self, engine, out, **extra):
        return engine.result("render.exportStems", dict({"outDir": out, "bitDepth": 32}, **extra), timeout=120)

    def test_stems_sum_to_the_mix(self):
        # The known session: a track straight to the master and two into a bus with
        # its own insert, gain and pan, a master gain. Each stem is that track's share,
        # bus and master included, so the stems add up to the mix from the definitions.
        project, (left, right) = make_session(self.dir)
        with Engine(env=self.env) as e:
            e.result("session.load", {"path": project})
            for rate, tolerance in ((RATE, 2e-6), (22050, 2e-5)):
                with self.subTest(rate=rate):
                    out = os.path.join(self.dir, "stems-%d" % rate)
                    reply = self.stems(e, out, sampleRate=rate)
                    self.assertEqual([s["trackId"] for s in reply["stems"]], ["dc", "sine", "noise"])
                    files = [read_audio_file(s["outPath"])["channels"] for s in reply["stems"]]
                    mix_path = os.path.join(self.dir, "mix-%d.wav" % rate)
                    e.result("render.export", {"outPath": mix_path, "bitDepth": 32, "sampleRate": rate}, timeout=120)
                    mix = read_audio_file(mix_path)["channels"]
                    for c in range(2):
                        summed = [sum(f[c][n] for f in files) for n in range(len(mix[c]))]
                        self.assertLess(max(abs(a - b) for a, b in zip(summed, mix[c])), tolerance)
                        if rate == RATE:
                            want = (left, right)[c][:FRAMES]
                            self.assertEqual(len(summed), FRAMES)
                            self.assertLess(max(abs(a - b) for a, b in zip(summed, want)), 2e-6)
                    # The bus track's stem is not silent and carries the bus: it is no copy of the plain track.
                    self.assertGreater(max(map(abs, files[1][0])), 0.05)

        # Tracks straight into the master at gains whose products are exact: the mix
        # adds the same track signals in session order, so the float sum of the stems
        # in that order is the mix sample for sample.
        clips = {}
        for name, values in (("a", [((n * 37) % 101 - 50) / 64.0 for n in range(4000)]),
                             ("b", [((n * 53) % 89 - 44) / 128.0 for n in range(4000)]),
                             ("c", [0.375] * 2500)):
            clips[name] = os.path.join(self.dir, name + ".wav")
            write_wav(clips[name], RATE, [values], float32=True)
        tracks = [{"id": "a", "gain": 0.5, "clips": [audio_clip("ca", clips["a"], 0, 4000)]},
                  {"id": "b", "gain": 1.0, "pan": 0.5, "clips": [audio_clip("cb", clips["b"], 300, 3700)]},
                  {"id": "c", "gain": 0.25, "pan": -0.75, "clips": [audio_clip("cc", clips["c"], 1000, 2500)]},
                  {"id": "muted", "mute": True, "clips": [audio_clip("cm", clips["c"], 0, 2500)]}]
        exact = os.path.join(self.dir, "exact.qnl")
        write_tracks(exact, tracks)
        with Engine(env=self.env) as e:
            e.result("session.load", {"path": exact})
            reply = self.stems(e, os.path.join(self.dir, "exact"))
            files = [read_audio_file(s["outPath"])["channels"] for s in reply["stems"]]
            mix_path = os.path.join(self.dir, "exact-mix.wav")
            e.result("render.export", {"outPath": mix_path, "bitDepth": 32})
            mix = read_audio_file(mix_path)["channels"]
        self.assertEqual(len(files), 4)
        self.assertEqual(max(max(map(abs, ch)) for ch in files[3]), 0.0)  # a muted track's stem is silent
        for c in range(2):
            summed = [0.0] * len(mix[c])
            for f in files:
                summed = [f32(s + x) for s, x in zip(summed, f[c])]
            self.assertEqual(summed, mix[c])
            self.assertGreater(max(map(abs, summed)), 0.2)

    def test_file_names_progress_and_selection(self):
        clip = os.path.join(self.dir, "dc.wav")
        write_wav(clip, RATE, [[0.25] * 3000], float32=True)
        names = ["Lead Vox (1)", "Lead Vox (1)", "\u03a9\u03bc\u03ad\u03b3\u03b1", ""]
        tracks = [{"id": "t%d" % i, "name": name, "clips": [audio_clip("c%d" % i, clip, 0, 3000)]}
                  for i, name in enumerate(names)]
        project = os.path.join(self.dir, "names.qnl")
        write_tracks(project, tracks)
        out = os.path.join(self.dir, "named")
        with Engine(env=self.env) as e:
            e.result("session.load", {"path": project})
            reply = self.stems(e, out, bitDepth=16)
            # Every non-alphanumeric byte becomes "-": the Greek word is five two-byte letters.
            want = ["01-Lead-Vox--1-.wav", "02-Lead-Vox--1-.wav", "03-" + "-" * 10 + ".wav", "04-track.wav"]
            self.assertEqual(sorted(os.listdir(out)), want)
            self.assertEqual(reply["outDir"], out)
            self.assertEqual([s["outPath"] for s in reply["stems"]], [os.path.join(out, w) for w in want])
            self.assertEqual([s["trackName"] for s in reply["stems"]], names)
            for s in reply["stems"]:
                self.assertEqual((s["format"], s["bitDepth"], s["samplesWritten"], s["verified"], s["dither"]),
                                 ("wav", 16, 3000, True, True))

            # Each stem: "preparing", "rendering" from 0 to the total, "verifying", all
            # carrying its number and the count.
            events = progress_events(e)
            for i in range(1, 5):
                mine = [ev for ev in events if ev.get("stemIndex") == i]
                self.assertTrue(all(ev["stemCount"] == 4 for ev in mine))
                self.assertEqual([ev["phase"] for ev in mine][0], "preparing")
                self.assertEqual(mine[1], {"phase": "rendering", "framesDone": 0, "framesTotal": 3000,
                                           "stemIndex": i, "stemCount": 4, "requestId": mine[1]["requestId"]})
                self.assertEqual((mine[-1]["phase"], mine[-1]["framesDone"]), ("verifying", 3000))
            self.assertEqual(len(events), sum(1 for ev in events if "stemIndex" in ev))
            # Stems are numbered in session order whatever the filter's order and repeats.
            e.events.clear()
            picked = self.stems(e, os.path.join(self.dir, "picked"), trackIds=["t3", "t1", "t3", 7, "none"])
            self.assertEqual([(s["trackId"], os.path.basename(s["outPath"])) for s in picked["stems"]],
                             [("t1", "01-Lead-Vox--1-.wav"), ("t3", "02-track.wav")])
            self.assertEqual({ev["stemCount"] for ev in progress_events(e)}, {2})
            # Outside a stem export the counters are gone.
            e.events.clear()
            e.result("render.export", {"outPath": os.path.join(self.dir, "mix.wav")})
            self.assertTrue(progress_events(e))
            self.assertFalse(any("stemIndex" in ev or "stemCount" in ev for ev in progress_events(e)))
            # An empty list selects every track; ids that name none select nothing.
            self.assertEqual(len(self.stems(e, os.path.join(self.dir, "all"), trackIds=[])["stems"]), 4)
            err = e.error("render.exportStems", {"outDir": out, "trackIds": ["none"]})
            self.assertEqual((err["code"], err["message"]), ("QNL-SESSION-0006", "No tracks to export."))
            # A rate below the export range is the writer's to render.
            low = self.stems(e, os.path.join(self.dir, "low"), sampleRate=4000, trackIds=["t0"])
            self.assertEqual(low["stems"][0]["samplesWritten"], round(3000 * 4000 / RATE))

    def test_refusals(self):
        clip = os.path.join(self.dir, "dc.wav")
        write_wav(clip, RATE, [[0.25] * 1000], float32=True)
        project = os.path.join(self.dir, "one.qnl")
        write_tracks(project, [{"id": "t", "clips": [audio_clip("c", clip, 0, 1000)]}])
        out = os.path.join(self.dir, "refused")
        session_error = "QNL-SESSION-0006"
        rate_message = "sampleRate must be a finite rate above 0 and at most 192000."
        cases = [
            ({}, "QNL-BRIDGE-0004", "exportStems requires outDir: string."),
            ({"outDir": 3}, "QNL-BRIDGE-0004", "exportStems requires outDir: string."),
            ({"outDir": out, "format": "mp3"}, session_error, "format must be wav or aiff."),
            ({"outDir": out, "bitDepth": 20}, session_error, "bitDepth must be 16, 24 or 32."),
            ({"outDir": out, "bitDepth": 24.0}, "QNL-BRIDGE-0004", None),
            ({"outDir": out, "sampleRate": "44100"}, "QNL-BRIDGE-0004", None),
            ({"outDir": out, "dither": 1}, "QNL-BRIDGE-0004", None),
            ({"outDir": out, "sampleRate": 0}, session_error, rate_message),
            ({"outDir": out, "sampleRate": -44100}, session_error, rate_message),
            ({"outDir": out, "sampleRate": 192000.5}, session_error, rate_message),
            ({"outDir": out, "sampleRate": 1e300}, session_error, rate_message),
            ({"outDir": out, "startSample": 1000}, session_error,
             "Nothing to export: the session is empty in this range."),
        ]
        with Engine(env=self.env) as e:
            e.result("session.load", {"path": project})
            for params, code, message in cases:
                with self.subTest(params=params):
                    err = e.error("render.exportStems", params)
                    self.assertEqual(err["code"], code)
                    if message is not None:
                        self.assertEqual(err["message"], message)
            self.assertFalse(os.path.exists(out))
            # AIFF has no 32-bit writer: the first stem fails and nothing is written.
            err = e.error("render.exportStems", {"outDir": out, "format": "aiff", "bitDepth": 32})
            self.assertEqual((err["code"], err["message"]), ("QNL-FILE-0003", "Cannot create export writer."))
            self.assertEqual(os.listdir(out) if os.path.exists(out) else [], [])
            # The rate's top end is accepted.
            top = self.stems(e, os.path.join(self.dir, "top"), sampleRate=192000)
            self.assertEqual(top["stems"][0]["sampleRate"], 192000)


if __name__ == "__main__":
    unittest.main()
