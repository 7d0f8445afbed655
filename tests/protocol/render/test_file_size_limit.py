"""An engine started under a file-size limit (RLIMIT_FSIZE of 1 MiB, SIGXFSZ at
its default, as a shell's `ulimit -f` leaves it): renders and exports larger
than the limit answer "QNL-FILE-0003", an asset cache file that cannot be
written leaves the import in memory, a file decoded in a child (Ogg Vorbis)
whose decoded audio passes the limit plays as well (past a hard limit its
samples come down a pipe), and the engine stays alive
with its unsaved session, never ended by the signal."""

import array
import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import unittest

from audio_fixtures import audio_clip, float_channels, run, sine, write_project, write_wav
from quenlar_client import Engine

RATE = 44100
LIMIT = 1 << 20
FRAMES = 10 * RATE   # 10 s: far over the limit as a render, or as decoded float samples


def limit_files(limit=LIMIT, hard=None):
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit if hard is None else hard))


class FileSizeLimitTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-fsize-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.tone = os.path.join(self.dir, "tone.wav")
        write_wav(self.tone, RATE, [sine(440, RATE, FRAMES)], float32=False)
        self.project = os.path.join(self.dir, "session.qnl")
        write_project(self.project, [{"id": "t", "clips": [audio_clip("c", self.tone, 0, FRAMES)]}], rate=RATE)

    def test_writes_over_the_limit_are_refused_and_the_engine_lives(self):
        env = {"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache"), "QUENLAR_STREAM_THRESHOLD_MB": "0"}
        with Engine(env=env, preexec_fn=limit_files) as e:
            e.result("session.load", {"path": self.project})
            # An edit not saved anywhere: it must outlive every refused write.
            track = e.result("session.addTrack", {"name": "unsaved"})["trackId"]
            # The import writes a cache file of 1.7 MB (the threshold is 0): it cannot, and the
            # asset is held in memory.
            added = e.result("session.addClip", {"trackId": track, "filePath": self.tone, "timelineStartSample": 0})
            self.assertEqual(added["assetLengthSamples"], FRAMES)
            for method, params in (
                    ("render.offline", {"outPath": os.path.join(self.dir, "mix.wav"), "startSample": 0,
                                        "lengthSamples": FRAMES}),
                    ("render.export", {"outPath": os.path.join(self.dir, "mix-24.wav"), "format": "wav"})):
                with self.subTest(method):
                    err = e.error(method, params, timeout=120)
                    self.assertEqual(err["code"], "QNL-FILE-0003", err)
                    self.assertEqual(e.result("engine.ping", {"nonce": method})["nonce"], method)
            names = [t["name"] for t in e.result("session.getState")["tracks"]]
            self.assertIn("unsaved", names)
            self.assertEqual(e.close(), 0)


class ImportUnderFileSizeLimitTest(unittest.TestCase):
    """`ulimit -f` of 8 MiB and a 60 s stereo Ogg Vorbis file, whose decoded samples (21 MB)
    pass the limit whether written to the cache folder or held in a file in memory. Under a
    soft limit and under a hard one the file plays its own audio, and the engine, which never
    decodes such a file itself, lives on."""

    LIMIT = 8 << 20
    SECONDS = 60

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-fsize-ogg-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.path = os.path.join(self.dir, "long.ogg")
        run("sox", "-n", "-r", str(RATE), "-c", "2", self.path, "synth", str(self.SECONDS), "sine", "440",
            "sine", "660", "gain", "-6")

    def engine(self, hard):
        env = {"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")}
        return Engine(env=env, preexec_fn=lambda: limit_files(self.LIMIT, hard))

    def test_an_ogg_whose_decoded_audio_passes_the_limit_plays(self):
        path = self.path
        start, length = 30 * RATE, RATE   # one second from the middle: a render far under the limit
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-af",
                              "atrim=start_sample=%d:end_sample=%d" % (start, start + length),
                              "-f", "f32le", "-c:a", "pcm_f32le", "-"], check=True, capture_output=True).stdout
        reference = array.array("f")
        reference.frombytes(raw)
        self.assertEqual(len(reference), 2 * length)
        for label, hard in (("soft limit", resource.RLIM_INFINITY), ("hard limit", self.LIMIT)):
            with self.subTest(label):
                with self.engine(hard) as e:
                    (entry,) = e.result("session.probeAudioFiles", {"filePaths": [path]}, timeout=120)["files"]
                    self.assertEqual((entry["channels"], entry["sampleRate"]), (2, float(RATE)))
                    track = e.result("session.addTrack")["trackId"]
                    added = e.result("session.addClip", {"trackId": track, "filePath": path,
                                                         "timelineStartSample": 0}, timeout=120)
                    self.assertEqual(added["assetLengthSamples"], entry["lengthSamples"])
                    self.assertGreater(2 * 4 * added["assetLengthSamples"], self.LIMIT)
                    out = os.path.join(self.dir, "middle-%s.wav" % label.split()[0])
                    e.result("render.offline", {"outPath": out, "startSample": start, "lengthSamples": length},
                             timeout=120)
                    self.assertEqual(e.result("engine.ping", {"nonce": "alive"})["nonce"], "alive")
                    self.assertEqual(e.close(), 0)
                # The clip plays the file's audio: ffmpeg's decode, within float rounding.
                rendered = float_channels(self, out)
                for c in range(2):
                    want = reference[c::2]
                    self.assertEqual(len(rendered[c]), len(want))
                    worst = max(abs(got - w) for got, w in zip(rendered[c], want))
                    self.assertLessEqual(worst, 1e-4, "channel %d" % c)


class Mp3ExportUnderFileSizeLimitTest(unittest.TestCase):
    """`ulimit -f` of 8 MiB: an MP3 export whose 16-bit WAV, which lame reads, passes the limit
    (60 s: 10.6 MB) is refused naming the limit and the WAV's size, before anything is
    written; one whose WAV fits (20 s: 3.5 MB) is exported."""

    LIMIT = 8 << 20

    def test_an_mp3_export_whose_wav_passes_the_limit_names_it(self):
        work = tempfile.mkdtemp(prefix="qnl-fsize-mp3-")
        self.addCleanup(shutil.rmtree, work, True)
        tone = os.path.join(work, "tone.wav")
        write_wav(tone, RATE, [sine(440, RATE, 60 * RATE)], float32=False)
        out = os.path.join(work, "out")
        os.mkdir(out)
        env = {"QUENLAR_CACHE_DIR": os.path.join(work, "cache")}
        with Engine(env=env, preexec_fn=lambda: limit_files(self.LIMIT)) as e:
            track = e.result("session.addTrack")["trackId"]
            e.result("session.addClip", {"trackId": track, "filePath": tone, "timelineStartSample": 0})
            for seconds, fits in ((60, False), (20, True)):
                with self.subTest(seconds=seconds):
                    path = os.path.join(out, "mix-%d.mp3" % seconds)
                    params = {"outPath": path, "format": "mp3", "bitrateKbps": 128, "startSample": 0,
                              "lengthSamples": seconds * RATE}
                    data = seconds * RATE * 2 * 2   # 16-bit stereo samples
                    if fits:
                        self.assertEqual(e.result("render.export", params, timeout=120)["format"], "mp3")
                        self.assertTrue(os.path.getsize(path) > 0)
                        continue
                    self.assertGreater(data, self.LIMIT)
                    err = e.error("render.export", params, timeout=120)
                    self.assertEqual(err["code"], "QNL-FILE-0003", err)
                    match = re.fullmatch(r"MP3 export writes its audio first as a 16-bit WAV of (\d+) bytes, past "
                                         r"the process's file-size limit \(ulimit -f\) of (\d+) bytes: (.*)",
                                         err["message"])
                    self.assertIsNotNone(match, err["message"])
                    self.assertLessEqual(data, int(match.group(1)))
                    self.assertLess(int(match.group(1)), data + 1024)   # and a header
                    self.assertEqual((int(match.group(2)), match.group(3)), (self.LIMIT, path))
            self.assertEqual(sorted(os.listdir(out)), ["mix-20.mp3"])
            self.assertEqual(e.result("engine.ping", {"nonce": "alive"})["nonce"], "alive")
            self.assertEqual(e.close(), 0)


if __name__ == "__main__":
    unittest.main()
