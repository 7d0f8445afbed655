"""Audio files through the real engine: "session.probeAudioFiles" for every
format and error case, assets resampled to the 44.1 kHz session, and the asset
cache files that a second engine maps instead of decoding."""

import array
import math
import os
import shutil
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from audio_fixtures import make_formats, read_cache_file, sine, write_wav  # noqa: E402
from quenlar_client import Engine  # noqa: E402

RATE = 48000
FRAMES = 4800
SESSION_RATE = 44100
MP3_FRAME = 1152   # samples per MPEG-1 layer III frame


WAV_AND_AIFF = ("wav16", "wavFloat", "aiff")


def resampled(frames):
    """44,100 x frames / 48,000 rounded to the nearest integer, halves away from zero."""
    return (2 * SESSION_RATE * frames + RATE) // (2 * RATE)


class AudioFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qnl-audio-")
        cls.formats = make_formats(cls.dir, RATE, FRAMES)
        cls.text = os.path.join(cls.dir, "notes.txt")
        with open(cls.text, "w") as f:
            f.write("not audio\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def engine(self, **env):
        e = Engine(env=env)
        self.addCleanup(e.close)
        return e

    def add_clip(self, e, path, track_id=None):
        if track_id is None:
            track_id = e.result("session.addTrack")["trackId"]
        return e.result("session.addClip", {"trackId": track_id, "filePath": path, "timelineStartSample": 0})

    def test_probe_reports_each_format_and_each_error(self):
        e = self.engine()
        missing = os.path.join(self.dir, "missing.wav")
        paths = list(self.formats.values()) + [missing, self.dir, self.text]
        files = e.result("session.probeAudioFiles", {"filePaths": [1, None] + paths + [{"x": 1}]})["files"]
        self.assertEqual([f["filePath"] for f in files], paths)
        by_path = {f["filePath"]: f for f in files}

        for label, path in self.formats.items():
            with self.subTest(label):
                entry = by_path[path]
                self.assertEqual(entry["channels"], 2)
                self.assertEqual(entry["sampleRate"], 48000.0)
                # An MP3's encoder delay and padding are removed: every format has the source's length.
                self.assertEqual(entry["lengthSamples"], FRAMES)
        self.assertEqual(by_path[missing], {"filePath": missing, "error": "Audio file not found: " + missing})
        self.assertEqual(by_path[self.dir], {"filePath": self.dir, "error": "Audio file not found: " + self.dir})
        self.assertEqual(by_path[self.text], {"filePath": self.text,
                                              "error": "Unsupported or unreadable audio format: " + self.text})

    def test_probe_parameters(self):
        e = self.engine()
        self.assertEqual(e.result("session.probeAudioFiles", {"filePaths": []}), {"files": []})
        for params in ({}, {"filePaths": "a.wav"}, {"filePaths": {"a": "b"}}):
            with self.subTest(params=params):
                self.assertEqual(e.error("session.probeAudioFiles", params),
                                 {"code": "QNL-BRIDGE-0004", "message": "probeAudioFiles requires filePaths: string[].",
                                  "recoverable": True})

    def test_every_format_loads_at_the_session_rate(self):
        cache = tempfile.mkdtemp(prefix="qnl-cache-", dir=self.dir)
        e = self.engine(QUENLAR_CACHE_DIR=cache)
        probe = {f["filePath"]: f for f in
                 e.result("session.probeAudioFiles", {"filePaths": list(self.formats.values())})["files"]}
        track = e.result("session.addTrack")["trackId"]
        for label, path in self.formats.items():
            with self.subTest(label):
                result = self.add_clip(e, path, track)
                self.assertEqual(result["assetSampleRate"], 44100.0)
                self.assertEqual(result["assetChannels"], 2)
                self.assertEqual(result["assetLengthSamples"], resampled(probe[path]["lengthSamples"]))
        # Small assets stay in memory under the default threshold; what a child
        # decoded (the formats other than WAV and AIFF) stays in the cache folder
        # too, as the file's cache file, for the next load of the unchanged file.
        kept = os.listdir(cache)
        self.assertLessEqual(len(kept), len([label for label in self.formats if label not in WAV_AND_AIFF]))
        for name in kept:
            channels, frames, rate, _ = read_cache_file(os.path.join(cache, name))
            self.assertEqual((channels, rate), (2, 44100.0), name)
            self.assertEqual(frames, resampled(FRAMES), name)


def sine_fit(x, frequency, rate, start, end):
    """Least-squares fit of a sine of any phase at `frequency` over x[start:end]:
    (amplitude, RMS of what the fit leaves relative to the RMS of the signal)."""
    ss = sc = cc = xs = xc = xx = 0.0
    for n in range(start, end):
        w = 2 * math.pi * frequency * n / rate
        s, c = math.sin(w), math.cos(w)
        ss += s * s; sc += s * c; cc += c * c; xs += x[n] * s; xc += x[n] * c; xx += x[n] * x[n]
    det = ss * cc - sc * sc
    a, b = (xs * cc - xc * sc) / det, (xc * ss - xs * sc) / det
    err = 0.0
    for n in range(start, end):
        w = 2 * math.pi * frequency * n / rate
        err += (x[n] - a * math.sin(w) - b * math.cos(w)) ** 2
    return math.hypot(a, b), math.sqrt(err / xx)


class ResampledSineTest(unittest.TestCase):
    """Every decoder, then the resampler from 48 kHz to the 44.1 kHz session: the
    samples themselves, read back from the cache file that threshold 0 makes."""

    FRAMES = 24000   # half a second at 48 kHz

    def test_each_format_gives_a_clean_sine_of_the_right_length(self):
        work = tempfile.mkdtemp(prefix="qnl-sine-")
        self.addCleanup(shutil.rmtree, work, True)
        formats = make_formats(work, RATE, self.FRAMES)   # 440 Hz at 0.5 left, 660 Hz at 0.25 right
        lossy = {"ogg", "mp3"}
        for label, path in formats.items():
            with self.subTest(label):
                cache = os.path.join(work, "cache-" + label)
                with Engine(env={"QUENLAR_CACHE_DIR": cache, "QUENLAR_STREAM_THRESHOLD_MB": "0"}) as e:
                    file_frames = e.result("session.probeAudioFiles", {"filePaths": [path]})["files"][0]["lengthSamples"]
                    track = e.result("session.addTrack")["trackId"]
                    res = e.result("session.addClip", {"trackId": track, "filePath": path, "timelineStartSample": 0})
                    (name,) = os.listdir(cache)
                    channels, frames, rate, samples = read_cache_file(os.path.join(cache, name))
                    self.assertEqual(e.close(), 0)
                self.assertEqual((channels, frames, rate), (2, resampled(file_frames), 44100.0))
                self.assertEqual(res["assetLengthSamples"], frames)
                # Away from the edges (where lossy codecs ring), each channel is its
                # own sine, now at 44.1 kHz.
                start, end = 3 * MP3_FRAME, resampled(self.FRAMES) - 3 * MP3_FRAME
                for channel, frequency, amplitude in ((0, 440, 0.5), (1, 660, 0.25)):
                    fitted, residual = sine_fit(samples[channel], frequency, SESSION_RATE, start, end)
                    # 16-bit quantisation alone leaves about 1e-4 and keeps the amplitude;
                    # lossy codecs keep 20 dB and the level within 1 dB (joint stereo moves it).
                    self.assertLess(residual, 0.1 if label in lossy else 1e-3, channel)
                    self.assertAlmostEqual(fitted, amplitude, delta=(0.11 if label in lossy else 0.01) * amplitude)


class AssetCacheFileTest(unittest.TestCase):
    """With QUENLAR_STREAM_THRESHOLD_MB=0 every asset goes through a ".qnac" file."""

    FRAMES = 3000

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-qnac-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.cache = os.path.join(self.dir, "cache")
        # At the session rate, so the cached samples are the file's own floats.
        self.left = sine(441, SESSION_RATE, self.FRAMES, 0.5)
        self.right = sine(1323, SESSION_RATE, self.FRAMES, -0.25)
        self.source = os.path.join(self.dir, "source.wav")
        write_wav(self.source, SESSION_RATE, [self.left, self.right], float32=True)
        self.env = {"QUENLAR_CACHE_DIR": self.cache, "QUENLAR_STREAM_THRESHOLD_MB": "0"}

    def load_in_new_engine(self, env=None):
        with Engine(env=env or self.env) as e:
            track = e.result("session.addTrack")["trackId"]
            res = e.request("session.addClip", {"trackId": track, "filePath": self.source, "timelineStartSample": 0})
            self.assertEqual(e.close(), 0)
        return res

    def cache_files(self):
        return sorted(os.listdir(self.cache))

    def cache_bytes(self):
        (name,) = self.cache_files()
        with open(os.path.join(self.cache, name), "rb") as f:
            return f.read()

    def expected_file(self):
        header = struct.pack("<IIIIqd", 0x514E4143, 3, 2, 0, self.FRAMES, 44100.0)
        return header + struct.pack("<%df" % self.FRAMES, *self.left) + struct.pack("<%df" % self.FRAMES, *self.right)

    def test_one_cache_file_with_header_and_planar_samples(self):
        res = self.load_in_new_engine()
        self.assertTrue(res["ok"], res)
        names = self.cache_files()
        self.assertEqual(len(names), 1)
        self.assertRegex(names[0], r"^[0-9a-f]{16}-[0-9a-f]{16}\.qnac$")
        data = self.cache_bytes()
        self.assertEqual(data[:4], b"\x43\x41\x4e\x51")
        # The header, the planar samples, then the source's record: a magic,
        # the slot, its device, inode, size, modification and status change
        # times, and the hash of its bytes.
        samples_end = 32 + 2 * self.FRAMES * 4
        self.assertEqual(len(data), samples_end + 64)
        self.assertEqual(data[:samples_end], self.expected_file())
        magic, _, device, inode, size, mtime, ctime, _ = struct.unpack("<QQQQqqqQ", data[samples_end:])
        st = os.stat(self.source)
        self.assertEqual((magic, device, inode, size, mtime, ctime),
                         (0x33434552534E51, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns))

    def played_peaks(self, env):
        with Engine(env=dict(env, QUENLAR_TEST_MODE="1")) as e:
            track = e.result("session.addTrack")["trackId"]
            res = e.result("session.addClip", {"trackId": track, "filePath": self.source, "timelineStartSample": 0})
            e.result("transport.play")
            peaks = e.result("audio.testPump", {"blocks": self.FRAMES // 512, "blockSize": 512})["channelPeaks"]
            self.assertEqual(e.close(), 0)
        return res, peaks

    def test_second_engine_maps_the_cache_file_instead_of_decoding(self):
        self.assertTrue(self.load_in_new_engine()["ok"])
        _, full = self.played_peaks({"QUENLAR_CACHE_DIR": self.cache})
        # Halve the cached samples (the header stays): an engine that maps the
        # cache file plays them at half the level, one that decodes at full.
        (name,) = self.cache_files()
        data = self.cache_bytes()
        samples = array.array("f")
        samples.frombytes(data[32:-64])   # the source's record after them stays
        with open(os.path.join(self.cache, name), "r+b") as f:
            f.seek(32)
            f.write(array.array("f", (v / 2 for v in samples)).tobytes())

        # Even with the default threshold the existing cache file is used.
        res, peaks = self.played_peaks({"QUENLAR_CACHE_DIR": self.cache})
        self.assertEqual((res["assetLengthSamples"], res["assetChannels"], res["assetSampleRate"]),
                         (self.FRAMES, 2, 44100.0))
        for got, was in zip(peaks, full):
            self.assertAlmostEqual(got, was / 2, places=5)

        # The source rewritten in place with its size and modification time
        # kept (as dd conv=notrunc and touch -d leave it) holds other audio:
        # it is decoded anew, never taken from the cache file of the old one.
        before = os.stat(self.source)
        data_bytes = 2 * self.FRAMES * 4
        with open(self.source, "r+b") as f:
            f.seek(before.st_size - data_bytes)
            f.write(b"\0" * data_bytes)
        os.utime(self.source, ns=(before.st_atime_ns, before.st_mtime_ns))
        res, peaks = self.played_peaks({"QUENLAR_CACHE_DIR": self.cache})
        self.assertEqual(res["assetLengthSamples"], self.FRAMES)
        self.assertEqual(peaks, [0.0, 0.0])

    def test_damaged_cache_files_are_ignored_and_rewritten(self):
        self.assertTrue(self.load_in_new_engine()["ok"])
        good = self.cache_bytes()
        (name,) = self.cache_files()
        damages = {
            "65 channels": lambda b: b[:8] + struct.pack("<I", 65) + b[12:],
            "version 2 (older)": lambda b: b[:4] + struct.pack("<I", 2) + b[8:],
            "version 4": lambda b: b[:4] + struct.pack("<I", 4) + b[8:],
            "more frames than held": lambda b: b[:16] + struct.pack("<q", self.FRAMES + 1) + b[24:],
            "size product overflows": lambda b: b[:8] + struct.pack("<I", 64) + b[12:16] + struct.pack("<q", 1 << 56) + b[24:],
            "truncated header": lambda b: b[:31],
        }
        with Engine(env=self.env) as e:
            track = e.result("session.addTrack")["trackId"]
            for label, damage in damages.items():
                with self.subTest(label):
                    with open(os.path.join(self.cache, name), "wb") as f:
                        f.write(damage(good))
                    e.result("session.clear")   # forgets the in-memory assets
                    track = e.result("session.addTrack")["trackId"]
                    res = e.result("session.addClip", {"trackId": track, "filePath": self.source,
                                                       "timelineStartSample": 0})
                    self.assertEqual(res["assetLengthSamples"], self.FRAMES)
                    self.assertEqual(self.cache_files(), [name])
                    self.assertEqual(self.cache_bytes(), good)


if __name__ == "__main__":
    unittest.main()
