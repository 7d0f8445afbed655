"""render.export: WAV and AIFF at the session rate and resampled, dither only
for integer formats when asked, the files' chunks walked, refusals and their
progress events, the target left intact when an export fails, and MP3 through
lame (real and stand-in encoders)."""

import math
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

from audio_fixtures import audio_clip, read_audio_file, write_project, write_wav
from quenlar_client import Engine

RATE = 44100
DC = 0.25  # exactly representable at 16 and 24 bits


def progress(engine, rid):
    events = [e["data"] for e in engine.events if e.get("event") == "render.progress"]
    for data in events:
        assert data.pop("requestId") == rid, data
    engine.events.clear()
    return events


def leftovers(directory, keep):
    return sorted(set(os.listdir(directory)) - set(keep))


class ExportTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-export-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.out = os.path.join(self.dir, "out")
        self.env = {"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")}
        frames = RATE
        write_wav(os.path.join(self.dir, "dc.wav"), RATE, [[DC] * frames, [-DC] * frames], float32=True)
        sine = [[0.5 * math.sin(2 * math.pi * 1000 * n / RATE) for n in range(frames)]] * 2
        write_wav(os.path.join(self.dir, "sine.wav"), RATE, sine, float32=True)
        self.projects = {}
        for name in ("dc", "sine"):
            path = os.path.join(self.dir, name + ".qnl")
            write_project(path, [{"id": "t", "clips": [audio_clip("c", os.path.join(self.dir, name + ".wav"), 0,
                                                                  frames)]}])
            self.projects[name] = path

    def engine(self, **env):
        return Engine(env=dict(self.env, **env))

    def export(self, e, name, **params):
        path = os.path.join(self.out, name)
        rid = e.send("render.export", dict({"outPath": path}, **params))
        res = e.response(rid, timeout=120)
        return res, path, progress(e, rid)

    def test_formats_and_dither(self):
        lsb = {16: 2.0 ** -15, 24: 2.0 ** -23}
        # (format, bitDepth, dither given or None for the default, container, noise expected)
        cases = [
            ("wav", 16, False, b"RIFF", False),
            ("wav", 16, True, b"RIFF", True),
            ("wav", 24, None, b"RIFF", True),  # the default dithers below 32 bits
            ("wav", 24, False, b"RIFF", False),
            ("wav", 32, True, b"RIFF", False),  # float: dither asked for, none added
            ("wav", 32, None, b"RIFF", False),
            ("aiff", 16, True, b"FORM", True),
            ("aiff", 24, False, b"FORM", False),
        ]
        with self.engine() as e:
            e.result("session.load", {"path": self.projects["dc"]})
            for fmt, bits, dither, container, noisy in cases:
                with self.subTest(format=fmt, bits=bits, dither=dither):
                    params = {"format": fmt, "bitDepth": bits}
                    if dither is not None:
                        params["dither"] = dither
                    res, path, events = self.export(e, "dc-%s-%d-%s.%s" % (fmt, bits, dither, fmt), **params)
                    self.assertTrue(res["ok"], res)
                    reply = res["result"]
                    self.assertEqual(reply["dither"], bits < 32 if dither is None else dither)
                    self.assertEqual((reply["format"], reply["bitDepth"], reply["sampleRate"]), (fmt, bits, RATE))
                    self.assertEqual((reply["samplesWritten"], reply["durationSeconds"]), (RATE, 1.0))
                    self.assertEqual((reply["peak"], reply["clippedSamples"], reply["verified"]), (DC, 0, True))
                    self.assertEqual([ev["phase"] for ev in events][0:2], ["preparing", "rendering"])
                    self.assertEqual(events[1], {"phase": "rendering", "framesDone": 0, "framesTotal": RATE})
                    # Block events, the last one included, are throttled: how many come
                    # depends on the render's speed, but they climb towards the total.
                    done = [ev["framesDone"] for ev in events[1:-1]]
                    self.assertEqual(done, sorted(done))
                    for ev in events[1:-1]:
                        self.assertEqual((ev["phase"], ev["framesTotal"]), ("rendering", RATE))
                        self.assertLessEqual(ev["framesDone"], RATE)
                    self.assertEqual(events[-1], {"phase": "verifying", "framesDone": RATE, "framesTotal": RATE})

                    f = read_audio_file(path)
                    with open(path, "rb") as raw:
                        self.assertEqual(raw.read(4), container)
                    self.assertIn(b"data" if fmt == "wav" else b"SSND", f["chunks"])
                    self.assertEqual((f["rate"], f["bits"], f["float"]), (RATE, bits, bits == 32))
                    left, right = f["channels"]
                    self.assertEqual(len(left), RATE)
                    if not noisy:
                        self.assertEqual((set(left), set(right)), ({DC}, {-DC}))
                        continue
                    # Triangular dither of one step's amplitude: standard deviation 1/sqrt(6) of a
                    # step before quantising, at most 1/2 step after it; the level itself is kept.
                    for channel, level in ((left, DC), (right, -DC)):
                        steps = [(v - level) / lsb[bits] for v in channel]
                        mean = sum(steps) / len(steps)
                        deviation = math.sqrt(sum((x - mean) ** 2 for x in steps) / len(steps))
                        self.assertLessEqual(max(map(abs, steps)), 2)
                        self.assertLess(abs(mean), 1)
                        self.assertGreater(deviation, 0.35)
                        self.assertLess(deviation, 0.55)

    def test_resampled_exports(self):
        with self.engine() as e:
            e.result("session.load", {"path": self.projects["sine"]})
            for rate in (48000, 22050, 96000, 8000.5):
                with self.subTest(rate=rate):
                    res, path, events = self.export(e, "sine-%s.wav" % rate, bitDepth=32, sampleRate=rate)
                    self.assertTrue(res["ok"], res)
                    frames = int(math.floor(RATE * rate / RATE + 0.5))
                    self.assertEqual(res["result"]["samplesWritten"], frames)
                    self.assertEqual(events[-1], {"phase": "verifying", "framesDone": frames, "framesTotal": frames})
                    f = read_audio_file(path)
                    self.assertEqual(f["rate"], int(rate))
                    left = f["channels"][0]
                    self.assertEqual(len(left), frames)
                    if rate < 2500:
                        continue
                    # Away from the ends the file holds a 1 kHz sine of amplitude 0.5 at the file's rate,
                    # in place: its frame n is the session's sine at time n / rate, 0.5 sin(w n).
                    middle = range(64, frames - 64)
                    w = 2 * math.pi * 1000 / rate
                    a = 2 * sum(left[n] * math.sin(w * n) for n in middle) / len(middle)
                    b = 2 * sum(left[n] * math.cos(w * n) for n in middle) / len(middle)
                    self.assertAlmostEqual(math.hypot(a, b), 0.5, delta=2e-3)
                    self.assertAlmostEqual(math.atan2(b, a), 0.0, delta=1e-2)
                    residual = max(abs(left[n] - a * math.sin(w * n) - b * math.cos(w * n)) for n in middle)
                    self.assertLess(residual, 5e-3)

    def test_same_export_twice_is_byte_identical(self):
        with self.engine() as e:
            e.result("session.load", {"path": self.projects["sine"]})
            first = self.export(e, "a.wav", bitDepth=16, sampleRate=48000)[1]
            second = self.export(e, "b.wav", bitDepth=16, sampleRate=48000)[1]
            with open(first, "rb") as fa, open(second, "rb") as fb:
                self.assertEqual(fa.read(), fb.read())

    def test_refusals_and_their_progress(self):
        fmt = 'format must be "wav", "aiff" or "mp3".'
        # (params, code, message or None for the implementer's wording, progress phases sent before the refusal)
        cases = [
            ({"outPath": None}, "QNL-BRIDGE-0004", "renderExport requires outPath: string.", []),
            ({"outPath": 3}, "QNL-BRIDGE-0004", "renderExport requires outPath: string.", []),
            ({"format": 1}, "QNL-BRIDGE-0004", None, []),
            ({"bitDepth": 24.0}, "QNL-BRIDGE-0004", None, []),
            ({"dither": "yes"}, "QNL-BRIDGE-0004", None, []),
            ({"startSample": "0"}, "QNL-BRIDGE-0004", None, []),
            ({"format": "flac"}, "QNL-SESSION-0006", fmt, []),
            ({"format": "WAV"}, "QNL-SESSION-0006", fmt, []),
            ({"bitDepth": 20}, "QNL-SESSION-0006", "bitDepth must be 16, 24 or 32.", []),
            ({"format": "mp3", "bitDepth": 20}, "QNL-SESSION-0006", "bitDepth must be 16, 24 or 32.", []),
            ({"format": "aiff", "bitDepth": 32}, "QNL-SESSION-0006", "AIFF supports 16 or 24 bit only.", []),
            ({"sampleRate": 7999.9}, "QNL-SESSION-0006", "sampleRate must be within 8000..192000.", []),
            ({"sampleRate": 192001}, "QNL-SESSION-0006", "sampleRate must be within 8000..192000.", []),
            ({}, "QNL-SESSION-0006", "Nothing to export: the session is empty in this range.", ["preparing"]),
            ({"format": "mp3", "lengthSamples": 10, "bitrateKbps": 100}, "QNL-SESSION-0006",
             "bitrateKbps must be 128, 192, 256 or 320.", ["preparing"]),
        ]
        with self.engine() as e:
            for extra, code, message, phases in cases:
                with self.subTest(params=extra):
                    params = dict({"outPath": os.path.join(self.out, "never.wav")}, **extra)
                    if params["outPath"] is None:
                        del params["outPath"]
                    rid = e.send("render.export", params)
                    res = e.response(rid)
                    self.assertFalse(res["ok"])
                    self.assertEqual(res["error"]["code"], code)
                    if message is not None:
                        self.assertEqual(res["error"]["message"], message)
                    self.assertEqual([ev["phase"] for ev in progress(e, rid)], phases)
            self.assertFalse(os.path.exists(self.out))
            # A start at or past the end of the clips is nothing to export either.
            e.result("session.load", {"path": self.projects["dc"]})
            err = e.error("render.export", {"outPath": os.path.join(self.out, "x.wav"), "startSample": RATE})
            self.assertEqual(err["message"], "Nothing to export: the session is empty in this range.")

    def test_a_given_length_exports_silence_of_an_empty_session(self):
        path = os.path.join(self.dir, "empty48k.qnl")
        write_project(path, [], rate=48000)
        with self.engine() as e:
            e.result("session.load", {"path": path})
            res, out, _ = self.export(e, "silence.wav", lengthSamples=48000)
            self.assertTrue(res["ok"], res)
            self.assertEqual((res["result"]["samplesWritten"], res["result"]["peak"]), (48000, 0))
            f = read_audio_file(out)
            self.assertEqual((f["rate"], len(f["channels"][0]), f["bits"]), (48000, 48000, 24))

    def test_a_failed_export_leaves_the_old_file(self):
        os.makedirs(self.out)
        target = os.path.join(self.out, "keep.wav")
        with open(target, "wb") as f:
            f.write(b"the old export")
        as_dir = os.path.join(self.out, "taken.wav")
        os.makedirs(os.path.join(as_dir, "inside"))

        def limit_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))

        with Engine(env=self.env, preexec_fn=limit_files) as e:
            e.result("session.load", {"path": self.projects["sine"]})
            err = e.error("render.export", {"outPath": target, "bitDepth": 32})
            self.assertEqual((err["code"], err["message"]), ("QNL-FILE-0003", "Export write failed mid-render."))
            # A folder is no file to replace: refused before anything is rendered.
            err = e.error("render.export", {"outPath": as_dir, "lengthSamples": 100})
            self.assertEqual((err["code"], err["message"]), ("QNL-FILE-0003", "Cannot open export file: " + as_dir))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"the old export")
        self.assertEqual(os.listdir(as_dir), ["inside"])
        self.assertEqual(leftovers(self.out, ["keep.wav", "taken.wav"]), [])


class Mp3ExportTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-mp3-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.out = os.path.join(self.dir, "out")
        os.makedirs(self.out)
        self.env = {"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")}
        frames = RATE
        sine = [[0.5 * math.sin(2 * math.pi * 440 * n / RATE) for n in range(frames)]] * 2
        write_wav(os.path.join(self.dir, "sine.wav"), RATE, sine, float32=True)
        self.project = os.path.join(self.dir, "sine.qnl")
        write_project(self.project, [{"id": "t", "clips": [audio_clip("c", os.path.join(self.dir, "sine.wav"), 0,
                                                                      frames)]}])

    def fake_lame(self, body):
        path = os.path.join(self.dir, "fake-lame")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return path

    def test_mp3_through_lame_decodes_to_the_rendered_length(self):
        with Engine(env=self.env) as e:
            e.result("session.load", {"path": self.project})
            for rate, bitrate in ((44100, 320), (48000, 128), (22050, 192), (16000, 256)):
                with self.subTest(rate=rate):
                    target = os.path.join(self.out, "song-%d.mp3" % rate)
                    rid = e.send("render.export", {"outPath": target, "format": "mp3", "sampleRate": rate,
                                                   "bitrateKbps": bitrate, "bitDepth": 24, "dither": False})
                    res = e.response(rid, timeout=120)
                    self.assertTrue(res["ok"], res)
                    reply = res["result"]
                    self.assertEqual((reply["format"], reply["bitDepth"], reply["dither"], reply["bitrateKbps"]),
                                     ("mp3", 16, True, bitrate))
                    self.assertEqual((reply["outPath"], reply["sampleRate"], reply["samplesWritten"]),
                                     (target, rate, rate))
                    phases = [ev["phase"] for ev in progress(e, rid)]
                    self.assertEqual(phases[0], "preparing")
                    self.assertEqual(phases[-2:], ["verifying", "encoding"])
                    decoded = os.path.join(self.dir, "decoded.wav")
                    subprocess.run(["lame", "--quiet", "--decode", target, decoded], check=True)
                    f = read_audio_file(decoded)
                    self.assertEqual(f["rate"], rate)
                    self.assertEqual(len(f["channels"][0]), rate)  # the encoder's delay and padding removed
                    self.assertGreater(max(map(abs, f["channels"][0])), 0.3)
            self.assertEqual(leftovers(self.out, ["song-%d.mp3" % r for r in (44100, 48000, 22050, 16000)]), [])

    def test_missing_encoder(self):
        for configured in (os.path.join(self.dir, "no-lame"), ""):
            with self.subTest(configured=configured), Engine(env=dict(self.env, QUENLAR_LAME_PATH=configured)) as e:
                e.result("session.load", {"path": self.project})
                err = e.error("render.export", {"outPath": os.path.join(self.out, "x.mp3"), "format": "mp3"})
                # The install hint names the platform's own package manager.
                hint = "brew install lame" if sys.platform == "darwin" else "apt-get install lame"
                self.assertEqual((err["code"], err["message"]), (
                    "QNL-FILE-0004", "MP3 export needs the LAME encoder. Install it (e.g. `%s`) "
                                     "or set QUENLAR_LAME_PATH to the lame binary." % hint))
        self.assertEqual(os.listdir(self.out), [])

    def test_encoder_failures_leave_the_target_and_no_temporary_file(self):
        args_file = os.path.join(self.dir, "args.txt")
        cases = [
            ("exits 5", 'printf "%s\\n" "$@" > ' + args_file + "; exit 5", "LAME encoding failed (exit 5)."),
            ("exits 0 without a file", "exit 0", "LAME encoding failed (exit 0)."),
            ("writes no MP3", 'echo "not audio" > "$5"', "MP3 verification failed; file discarded."),
            ("encodes at another rate", 'exec lame --silent --resample 32 -b "$3" "$4" "$5"',
             "MP3 verification failed; file discarded."),
            ("killed by a signal", "kill -KILL $$", "LAME encoding failed (exit -1)."),
        ]
        target = os.path.join(self.out, "song.mp3")
        for label, body, message in cases:
            with self.subTest(label):
                with open(target, "wb") as f:
                    f.write(b"previous mp3")
                with Engine(env=dict(self.env, QUENLAR_LAME_PATH=self.fake_lame(body))) as e:
                    e.result("session.load", {"path": self.project})
                    err = e.error("render.export", {"outPath": target, "format": "mp3", "bitrateKbps": 192},
                                  timeout=120)
                    self.assertEqual((err["code"], err["message"]), ("QNL-FILE-0003", message))
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), b"previous mp3")
                self.assertEqual(leftovers(self.out, ["song.mp3"]), [])
        # The encoder's command line: --silent -b <kbps> <temporary WAV> <temporary WAV>.mp3, beside the target.
        with open(args_file) as f:
            args = f.read().split("\n")[:-1]
        self.assertEqual(args[:3], ["--silent", "-b", "192"])
        self.assertEqual(os.path.dirname(args[3]), self.out)
        self.assertRegex(os.path.basename(args[3]), r"^song\.mp3\.tmp--?\d+\.wav$")
        self.assertEqual(args[4], args[3] + ".mp3")


if __name__ == "__main__":
    unittest.main()
