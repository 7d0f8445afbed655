"""render.offline: the samples of a known session equal its mix computed from
the definitions; progress events; refusals; write failures reported; the same
render bit-identical with one mix thread and with the default pool, and a
session with instruments and effects bit-identical between runs."""

import os
import resource
import shutil
import signal
import tempfile
import unittest

from audio_fixtures import read_audio_file, write_project
from quenlar_client import Engine
from render_session import FRAMES, RATE, make_session


def progress_events(engine, rid):
    events = [e["data"] for e in engine.events if e.get("event") == "render.progress"]
    for data in events:
        assert data["requestId"] == rid, data
    return events


class OfflineRenderTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-offline-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = {"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")}
        self.project, self.expected = make_session(self.dir)

    def render(self, engine, out, start, length, **extra):
        params = dict({"outPath": out, "startSample": start, "lengthSamples": length}, **extra)
        return engine.result("render.offline", params)

    def test_known_session_equals_the_mix_from_definitions(self):
        left, right = self.expected
        with Engine(env=self.env) as e:
            e.result("session.load", {"path": self.project})
            # The whole session with a silent tail, and a range whose blocks do not line up with the clips.
            for start, length in ((0, FRAMES + 300), (700, 1234)):
                with self.subTest(start=start, length=length):
                    out = os.path.join(self.dir, "out", "mix-%d.wav" % start)
                    reply = self.render(e, out, start, length)
                    f = read_audio_file(out)
                    self.assertEqual((f["rate"], f["bits"], f["float"]), (RATE, 32, True))
                    self.assertEqual(len(f["channels"]), 2)
                    got_l, got_r = f["channels"]
                    self.assertEqual(len(got_l), length)
                    want_l, want_r = left[start:start + length], right[start:start + length]
                    worst = max(max(abs(a - b) for a, b in zip(got_l, want_l)),
                                max(abs(a - b) for a, b in zip(got_r, want_r)))
                    self.assertLess(worst, 2e-6)
                    self.assertEqual(reply["samplesWritten"], length)
                    self.assertEqual(reply["channels"], 2)
                    self.assertEqual(reply["sampleRate"], RATE)
                    self.assertEqual(reply["outPath"], out)
                    self.assertEqual(reply["peak"], max(max(map(abs, got_l)), max(map(abs, got_r))))
                    self.assertGreater(reply["peak"], 0.1)
            # Beyond the session's end: silence.
            out = os.path.join(self.dir, "beyond.wav")
            self.assertEqual(self.render(e, out, 10 * FRAMES, 1000)["peak"], 0)
            self.assertEqual(set(read_audio_file(out)["channels"][0]), {0.0})

    def test_progress_carries_the_request_id_and_climbs_towards_the_total(self):
        with Engine(env=self.env) as e:
            e.result("session.load", {"path": self.project})
            for length in (512, 3 * RATE * 60):
                with self.subTest(length=length):
                    e.events.clear()
                    rid = e.send("render.offline", {"outPath": os.path.join(self.dir, "p.wav"), "startSample": 0,
                                                    "lengthSamples": length})
                    self.assertTrue(e.response(rid, timeout=120)["ok"])
                    events = progress_events(e, rid)
                    self.assertEqual(events[0], {"phase": "rendering", "framesDone": 0, "framesTotal": length,
                                                 "requestId": rid})
                    # Block events, the last one included, are throttled: how many come
                    # depends on the render's speed; they climb and never pass the total.
                    done = [ev["framesDone"] for ev in events]
                    self.assertEqual(done, sorted(done))
                    self.assertLessEqual(done[-1], length)
                    for ev in events:
                        self.assertEqual((ev["phase"], ev["framesTotal"]), ("rendering", length))
                        self.assertNotIn("stemIndex", ev)
                        self.assertNotIn("stemCount", ev)
                    if length == 512:  # one block: the opening event, and the closing one if it was due
                        self.assertIn(done, ([0], [0, 512]))

    def test_refusals(self):
        out = os.path.join(self.dir, "never.wav")
        bad = "renderOffline requires outPath: string, startSample: integer, lengthSamples: positive integer."
        cases = [
            ({"startSample": 0, "lengthSamples": 10}, bad),
            ({"outPath": 5, "startSample": 0, "lengthSamples": 10}, bad),
            ({"outPath": out, "startSample": 1.5, "lengthSamples": 10}, bad),
            ({"outPath": out, "startSample": 0, "lengthSamples": 0}, bad),
            ({"outPath": out, "startSample": 0, "lengthSamples": -3}, bad),
            ({"outPath": out, "startSample": 0, "lengthSamples": 10.0}, bad),
            ({"outPath": out, "startSample": 0}, bad),
        ]
        with Engine(env=self.env) as e:
            for params, message in cases:
                with self.subTest(params=params):
                    err = e.error("render.offline", params)
                    self.assertEqual((err["code"], err["message"]), ("QNL-BRIDGE-0004", message))
            err = e.error("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": 10,
                                             "sampleRate": "44100"})
            self.assertEqual(err["code"], "QNL-BRIDGE-0004")
            err = e.error("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": 10,
                                             "sampleRate": 48000})
            self.assertEqual((err["code"], err["message"]), (
                "QNL-SESSION-0006", "render.offline writes at the session rate (44100 Hz) and does not resample; "
                                    "use render.export to change rate."))
            # The session's own rate, given explicitly, is accepted.
            self.assertEqual(self.render(e, out, 0, 10, sampleRate=44100.0)["samplesWritten"], 10)
            # A path whose parent is a file cannot be opened.
            blocked = os.path.join(self.project, "x.wav")
            err = e.error("render.offline", {"outPath": blocked, "startSample": 0, "lengthSamples": 10})
            self.assertEqual((err["code"], err["message"]),
                             ("QNL-FILE-0003", "Cannot open output file for writing: " + blocked))

    def test_write_failures_are_reported(self):
        # The engine may write files of at most 16 KiB: a 1000-frame render (8 KB of
        # samples) fits the stream's buffer and fails when the file is completed; a
        # longer one fails while blocks are written.
        def limit_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (16384, 16384))

        cases = [(3000, "WAV write failed while completing the file."), (20000, "WAV write failed mid-render.")]
        with Engine(env=self.env, preexec_fn=limit_files) as e:
            e.result("session.load", {"path": self.project})
            for length, message in cases:
                with self.subTest(length=length):
                    err = e.error("render.offline", {"outPath": os.path.join(self.dir, "full.wav"),
                                                     "startSample": 0, "lengthSamples": length})
                    self.assertEqual((err["code"], err["message"]), ("QNL-FILE-0003", message))
            # Within the limit the same engine renders normally.
            self.assertEqual(self.render(e, os.path.join(self.dir, "small.wav"), 0, 1000)["samplesWritten"], 1000)


class DeterminismTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-determinism-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def render_bytes(self, project, name, length, threads=None):
        env = {"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache"), "QUENLAR_MIX_THREADS": threads}
        out = os.path.join(self.dir, name)
        with Engine(env=env) as e:
            e.result("session.load", {"path": project})
            e.result("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": length}, timeout=120)
        with open(out, "rb") as f:
            return f.read()

    def test_one_mix_thread_and_the_default_pool_are_bit_identical(self):
        project, _ = make_session(self.dir)
        one = self.render_bytes(project, "one.wav", FRAMES, threads="1")
        pool = self.render_bytes(project, "pool.wav", FRAMES, threads=None)
        self.assertEqual(one, pool)
        self.assertGreater(len(set(one[-4000:])), 10)  # not silence

    def test_instruments_and_effects_render_identically_twice(self):
        project, _ = make_session(self.dir)
        notes = [{"id": "n%d" % i, "start": i * 5000, "length": 8000, "pitch": 48 + 7 * i, "velocity": 100}
                 for i in range(6)]
        effects = [{"id": "fx-%s" % t, "type": t} for t in ("eq", "compressor", "chorus", "delay", "reverb")]
        tracks = [{"id": "inst-%s" % kind, "instrument": kind, "inserts": effects if kind == "synth" else [],
                   "clips": [{"id": "m-" + kind, "kind": "midi", "timelineStartSample": 0, "lengthSamples": 40000,
                              "notes": notes}]}
                  for kind in ("synth", "pad", "pluck", "drumkit")]
        path = os.path.join(self.dir, "instruments.qnl")
        write_project(path, tracks)
        first = self.render_bytes(path, "a.wav", 44100)
        second = self.render_bytes(path, "b.wav", 44100, threads="1")
        self.assertEqual(first, second)
        left = read_audio_file(os.path.join(self.dir, "a.wav"))["channels"][0]
        self.assertGreater(max(map(abs, left)), 0.01)


if __name__ == "__main__":
    unittest.main()
