"""Ogg Vorbis files as sox writes them (mono and stereo, several rates and
lengths, none a whole number of blocks, so the last page trims the end),
through the real engine: the probe's length, the clip's length and the
samples of its asset cache file are libvorbisfile's (the reference decoder),
at the file's own rate and resampled, and a second engine maps the cache file
the first one wrote instead of decoding the file again."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from audio_fixtures import read_cache_file, run, sine, write_project, write_wav  # noqa: E402
from quenlar_client import Engine  # noqa: E402
from test_audio_formats import libvorbisfile_reference  # noqa: E402

# A probe or a load has a child of the checker (started with the engine's first
# such file) measure or decode the file: a bound far beyond what it needs on a
# loaded machine.
CHILD_TIMEOUT = 120

# Decoders of one stream differ by float rounding only (a few parts in 100,000).
TOLERANCE = 1e-4

# channels, file rate, seconds, session rate
CASES = [
    (1, 44100, 1.2345, 44100),
    (2, 44100, 1.2345, 44100),
    (2, 44100, 7.001, 44100),
    (1, 22050, 0.37, 22050),
    (2, 48000, 2.5003, 48000),
    (2, 8000, 0.9, 8000),
    (1, 32000, 0.05, 32000),
    (2, 44100, 1.2345, 48000),
    (1, 48000, 3.3333, 44100),
]


def resampled_length(frames, from_rate, to_rate):
    # round(to * frames / from), halves away from zero (the lengths are positive)
    exact = to_rate * frames / from_rate
    return int(exact + 0.5)


class OggVorbisLengthsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qnl-ogg-lengths-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def encode(self, label, channels, rate, seconds):
        frames = int(rate * seconds)
        source = os.path.join(self.dir, "source-%s.wav" % label)
        tones = [sine(440, rate, frames), sine(660, rate, frames, 0.25)]
        write_wav(source, rate, tones[:channels], float32=False)
        path = os.path.join(self.dir, "%s.ogg" % label)
        run("sox", source, path)
        return path

    def load_each(self, files, cache):
        """[(probe entry, addClip result, names of the cache files it added)] for each (path, session
        rate) of `files`, in one engine (each file a session of its own) caching every asset in `cache`."""
        results = []
        with Engine(env={"QUENLAR_CACHE_DIR": cache, "QUENLAR_STREAM_THRESHOLD_MB": "0"}) as e:
            for path, session_rate in files:
                before = set(self.cache_files(cache))
                project = os.path.join(self.dir, "session-%d.json" % session_rate)
                write_project(project, [], rate=session_rate)
                e.result("session.load", {"path": project})
                (entry,) = e.result("session.probeAudioFiles", {"filePaths": [path]}, timeout=CHILD_TIMEOUT)["files"]
                track = e.result("session.addTrack")["trackId"]
                added = e.result("session.addClip", {"trackId": track, "filePath": path, "timelineStartSample": 0},
                                 timeout=CHILD_TIMEOUT)
                results.append((entry, added, sorted(set(self.cache_files(cache)) - before)))
            self.assertEqual(e.result("engine.ping", {"nonce": "alive"})["nonce"], "alive")
            self.assertEqual(e.close(), 0)
        return results

    @staticmethod
    def cache_files(cache):
        return sorted(n for n in os.listdir(cache) if n.endswith(".qnac"))

    def test_lengths_and_samples_are_libvorbisfiles(self):
        cases = []
        for channels, rate, seconds, session_rate in CASES:
            label = "%dch-%d-%gs-at-%d" % (channels, rate, seconds, session_rate)
            cases.append((label, channels, rate, session_rate, self.encode(label, channels, rate, seconds)))
        cache = tempfile.mkdtemp(prefix="cache-", dir=self.dir)
        first = self.load_each([(path, session_rate) for _, _, _, session_rate, path in cases], cache)
        written = {}
        for (label, channels, rate, session_rate, path), (entry, added, new_files) in zip(cases, first):
            with self.subTest(label):
                reference = libvorbisfile_reference(path)
                frames = len(reference) // channels
                expected = frames if session_rate == rate else resampled_length(frames, rate, session_rate)
                self.assertEqual(entry, {"filePath": path, "channels": channels, "sampleRate": float(rate),
                                         "lengthSamples": frames})
                self.assertEqual((added["assetLengthSamples"], added["assetChannels"], added["assetSampleRate"]),
                                 (expected, channels, float(session_rate)))
                (name,) = new_files
                cache_file = os.path.join(cache, name)
                written[label] = (cache_file, os.stat(cache_file).st_ino, expected)
                got_channels, got_frames, got_rate, samples = read_cache_file(cache_file)
                self.assertEqual((got_channels, got_frames, got_rate), (channels, expected, float(session_rate)))
                if session_rate == rate:
                    worst = max(abs(samples[c][n] - reference[channels * n + c])
                                for c in range(channels) for n in range(frames))
                    self.assertLessEqual(worst, TOLERANCE)

        # Each cache file stands for its file: a new engine maps it, writing no other.
        again = self.load_each([(path, session_rate) for _, _, _, session_rate, path in cases], cache)
        for (label, _, _, _, _), (_, added, new_files) in zip(cases, again):
            with self.subTest(label + " again"):
                cache_file, inode, expected = written[label]
                self.assertEqual(added["assetLengthSamples"], expected)
                self.assertEqual(new_files, [])
                self.assertEqual(os.stat(cache_file).st_ino, inode)


if __name__ == "__main__":
    unittest.main()
