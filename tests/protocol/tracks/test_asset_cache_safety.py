"""The asset cache through the real engine when its files or folders cannot be
trusted: each user has a folder of their own, folders and files that another
user could have planted are not used, a cache file that does not hold what its
source decodes to is decoded again, NaN or infinity in a cache file never reaches
the output, samples beyond the range an integer source can decode to are not
played, a cache file cut short by another program while it is mapped does not
end the engine, and a second engine rewriting a cache file that the first one
plays replaces it by rename without disturbing the first."""

import math
import os
import shutil
import struct
import tempfile
import unittest

from audio_fixtures import sine, write_wav
from quenlar_client import Engine, address_space_limit

SESSION_RATE = 44100
FRAMES = 44100
BLOCKS = FRAMES // 512
OTHER_USER = 54321
MEMORY_LIMIT = 1 << 30


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class AssetCacheSafetyTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-cache-safety-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.cache = os.path.join(self.dir, "cache")
        self.source = os.path.join(self.dir, "tone.wav")
        write_wav(self.source, SESSION_RATE, [sine(441, SESSION_RATE, FRAMES, 0.5),
                                              sine(882, SESSION_RATE, FRAMES, 0.25)], float32=True)

    def env(self, **extra):
        env = {"QUENLAR_CACHE_DIR": self.cache, "QUENLAR_STREAM_THRESHOLD_MB": "0", "QUENLAR_TEST_MODE": "1"}
        env.update(extra)
        return env

    def engine(self, **extra):
        e = Engine(env=self.env(**extra), preexec_fn=address_space_limit(MEMORY_LIMIT))
        self.addCleanup(e.close)
        return e

    def add_clip(self, e, source=None):
        track = e.result("session.addTrack")["trackId"]
        return e.result("session.addClip", {"trackId": track, "filePath": source or self.source,
                                            "timelineStartSample": 0})

    def played_peaks(self, e):
        e.result("transport.locate", {"positionSamples": 0})
        e.result("transport.play")
        peaks = e.result("audio.testPump", {"blocks": BLOCKS, "blockSize": 512})["channelPeaks"]
        e.result("transport.stop")
        return peaks

    def reference_peaks(self, source=None):
        """The source decoded without any cache file."""
        e = self.engine(QUENLAR_CACHE_DIR=os.path.join(self.dir, "reference"), QUENLAR_STREAM_THRESHOLD_MB="64")
        self.add_clip(e, source)
        return self.played_peaks(e)

    def cache_file(self, folder=None):
        folder = folder or self.cache
        (name,) = os.listdir(folder)
        return os.path.join(folder, name)

    def fill_cache(self, source=None):
        e = self.engine()
        self.add_clip(e, source)
        self.assertEqual(e.close(), 0)
        return self.cache_file()

    def test_samples_beyond_an_integer_source_range_are_not_played(self):
        # A 16-bit source decodes to at most full scale; resampled to the session
        # rate, the interpolator's overshoot stays far below the damage written here.
        for rate in (SESSION_RATE, 48000):
            with self.subTest(rate=rate):
                shutil.rmtree(self.cache, True)
                source = os.path.join(self.dir, "tone16-%d.wav" % rate)
                write_wav(source, rate, [sine(441, rate, rate, 0.5), sine(882, rate, rate, 0.25)], float32=False)
                reference = self.reference_peaks(source)
                path = self.fill_cache(source)
                good = read_bytes(path)
                (frames,) = struct.unpack_from("<q", good, 16)
                with open(path, "r+b") as f:         # the header stays valid
                    for channel, value in ((0, 1e30), (1, -3.0)):
                        for frame in range(100, frames, 4999):
                            f.seek(32 + 4 * (channel * frames + frame))
                            f.write(struct.pack("<f", value))
                e = self.engine()
                self.add_clip(e, source)
                self.assertEqual(self.played_peaks(e), reference)
                self.assertEqual(read_bytes(path), good)   # decoded again and written anew

    def test_a_cache_file_cut_short_while_it_is_played_does_not_end_the_engine(self):
        reference = self.reference_peaks()
        path = self.fill_cache()
        e = self.engine()
        self.add_clip(e)
        self.assertEqual(self.played_peaks(e), reference)
        for length in (32 + 4 * FRAMES, 32):   # past the first channel, then down to the header
            with self.subTest(length=length):
                os.truncate(path, length)
                peaks = self.played_peaks(e)   # reads pages the file no longer has
                for peak, ref in zip(peaks, reference):
                    self.assertIsInstance(peak, float)
                    self.assertLessEqual(peak, ref)
                self.assertEqual(e.result("transport.getState")["state"], "stopped")
        # A new load finds the file too short for its header and decodes the source again.
        e.result("session.clear")
        self.add_clip(e)
        self.assertEqual(self.played_peaks(e), reference)
        self.assertEqual(e.close(), 0)

    def test_non_finite_samples_never_reach_the_output(self):
        reference = self.reference_peaks()
        path = self.fill_cache()
        with open(path, "r+b") as f:             # the header stays valid
            for channel, value in ((0, math.inf), (1, math.nan)):
                for frame in range(100, FRAMES, 997):
                    f.seek(32 + 4 * (channel * FRAMES + frame))
                    f.write(struct.pack("<f", value))
            f.seek(32 + 4 * 5000)
            f.write(struct.pack("<f", -math.inf))
        e = self.engine()
        self.add_clip(e)
        peaks = self.played_peaks(e)
        for peak, ref in zip(peaks, reference):
            self.assertIsInstance(peak, float)   # NaN or infinity would come back as null
            self.assertLessEqual(peak, ref)
            self.assertGreater(peak, 0.9 * ref)
        self.assertEqual(e.result("transport.getState")["state"], "stopped")

    def test_a_cache_file_of_another_shape_than_its_source_is_decoded_again(self):
        path = self.fill_cache()
        good = read_bytes(path)
        minutes_48 = 48 * 60 * SESSION_RATE
        damages = [
            ("fewer frames", 16, struct.pack("<q", FRAMES - 100), None),
            ("one channel", 8, struct.pack("<I", 1), None),
            ("another rate", 24, struct.pack("<d", 48000.0), None),
            ("48 minutes, sparse", 16, struct.pack("<q", minutes_48), 32 + 2 * minutes_48 * 4),
        ]
        e = self.engine()
        for label, offset, field, sparse_length in damages:
            with self.subTest(label):
                with open(path, "r+b") as f:
                    f.seek(offset)
                    f.write(field)
                    if sparse_length:
                        f.truncate(sparse_length)
                e.result("session.clear")             # forgets the assets held in memory
                clip = self.add_clip(e)
                self.assertEqual((clip["assetLengthSamples"], clip["assetChannels"], clip["assetSampleRate"]),
                                 (FRAMES, 2, float(SESSION_RATE)))
                self.assertEqual(read_bytes(path), good)

    @unittest.skipUnless(os.geteuid() == 0, "making a file of another user needs root")
    def test_a_cache_file_of_another_user_is_not_played(self):
        reference = self.reference_peaks()
        path = self.fill_cache()
        with open(path, "r+b") as f:             # full-scale DC in place of the tone
            f.seek(32)
            f.write(struct.pack("<%df" % (2 * FRAMES), *([1.0] * (2 * FRAMES))))
        os.chown(path, OTHER_USER, OTHER_USER)
        e = self.engine()
        self.add_clip(e)
        self.assertEqual(self.played_peaks(e), reference)
        self.assertEqual(os.stat(self.cache_file()).st_uid, os.geteuid())   # replaced by the engine's own

    def test_folders_others_can_write_are_not_used(self):
        os.mkdir(self.cache)
        os.chmod(self.cache, 0o777)
        e = self.engine()
        self.add_clip(e)
        self.assertEqual(os.listdir(self.cache), [])
        if os.geteuid() == 0:
            os.chmod(self.cache, 0o700)
            os.chown(self.cache, OTHER_USER, OTHER_USER)
            e.result("session.clear")
            self.add_clip(e)
            self.assertEqual(os.listdir(self.cache), [])

    def test_the_default_folder_belongs_to_the_user(self):
        default = os.path.join(self.dir, "quenlar-asset-cache-%d" % os.geteuid())
        shared = os.path.join(self.dir, "quenlar-asset-cache")
        os.mkdir(shared, 0o700)                   # another user's folder under the old shared name
        e = self.engine(QUENLAR_CACHE_DIR=None, TMPDIR=self.dir)
        self.add_clip(e)
        self.assertEqual(os.stat(default).st_mode & 0o777, 0o700)
        self.assertEqual(len(os.listdir(default)), 1)
        self.assertEqual(os.listdir(shared), [])

    def test_a_second_engine_rewriting_the_played_file_replaces_it_by_rename(self):
        reference = self.reference_peaks()
        path = self.fill_cache()
        first = self.engine()
        self.add_clip(first)
        self.assertEqual(self.played_peaks(first), reference)
        good = read_bytes(path)
        before = os.stat(path)
        with open(path, "r+b") as f:             # a version no engine accepts: the second one rewrites
            f.seek(4)
            f.write(struct.pack("<I", 99))
        second = self.engine()
        self.add_clip(second)
        self.assertEqual(second.close(), 0)
        after = os.stat(path)
        self.assertNotEqual(after.st_ino, before.st_ino)
        self.assertEqual(read_bytes(path), good)
        # The first engine still plays its own mapping, unharmed.
        self.assertEqual(self.played_peaks(first), reference)
        self.assertEqual(first.close(), 0)


if __name__ == "__main__":
    unittest.main()
