"""Ogg Vorbis streams of 1 to 8 channels, plain and chained, with start trims,
granule offsets and end trims, through the real engine: the probe's length,
the clip's length and the samples of the asset cache file, channel by channel,
are libvorbisfile's (the reference decoder's straight decode of the file), and
a second engine maps the cache file the first one wrote.

Each channel carries a tone of its own, so a decode that orders the channels
otherwise differs by the tones' amplitude. The trims and offsets are made by
restamping the granule positions of sox's pages: lowering them all by n trims
the stream's first n frames, raising them makes a stream that starts at a
granule offset (a cut from a longer stream)."""

import operator
import os
import shutil
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from audio_fixtures import ogg_crc, ogg_page_spans, read_cache_file, run, sine, write_wav  # noqa: E402
from test_audio_formats import libvorbisfile_reference  # noqa: E402
import test_ogg_vorbis_lengths as lengths  # noqa: E402

CHILD_TIMEOUT = 120
RATE = 44100
# Not a whole number of blocks: the last page trims the end.
FRAMES = 2 * RATE + 37
# Decoders of one stream differ by float rounding only (a few parts in 100,000).
TOLERANCE = 1e-4

# label -> (granule shift of the first link, whether a second link follows)
SHAPES = {
    "plain": (0, False),
    "start-trim-100": (-100, False),
    "start-trim-1500": (-1500, False),
    "granule-offset": (48000, False),
    "chained": (0, True),
    "chained-start-trim": (-700, True),
}


def restamped(data, shift, serial=None):
    """`data` (one Ogg stream) with the granule position of every audio page moved by `shift`
    and, when given, the serial number of every page set to `serial`; checksums made good."""
    out = []
    for at, size in ogg_page_spans(data):
        page = bytearray(data[at:at + size])
        granule = struct.unpack("<q", page[6:14])[0]
        if granule > 0:   # header pages stand at 0, pages where no packet ends at -1
            page[6:14] = struct.pack("<q", granule + shift)
        if serial is not None:
            page[14:18] = struct.pack("<I", serial)
        page[22:26] = b"\0\0\0\0"
        page[22:26] = struct.pack("<I", ogg_crc(bytes(page)))
        out.append(bytes(page))
    return b"".join(out)


class OggVorbisChannelsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-ogg-channels-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.tones = {}
        self.encoded = {}

    def tone(self, c, salt):
        if (c, salt) not in self.tones:
            self.tones[c, salt] = sine(220 * (c + 1) + 50 * salt, RATE, FRAMES, 0.9 - 0.1 * c)
        return self.tones[c, salt]

    def encode(self, channels, salt):
        """sox's Ogg Vorbis of a tone per channel (distinct frequencies and amplitudes), made once
        per channel count and salt: every shape restamps the same stream."""
        if (channels, salt) not in self.encoded:
            source = os.path.join(self.dir, "source-%d-%d.wav" % (channels, salt))
            write_wav(source, RATE, [self.tone(c, salt) for c in range(channels)], float32=False)
            path = os.path.join(self.dir, "plain-%d-%d.ogg" % (channels, salt))
            run("sox", source, path)
            with open(path, "rb") as f:
                self.encoded[channels, salt] = f.read()
        return self.encoded[channels, salt]

    def fixture(self, channels, label):
        shift, chained = SHAPES[label]
        first = restamped(self.encode(channels, 0), shift)
        data = first
        if chained:
            serial = struct.unpack("<I", first[14:18])[0] ^ 0x5A5A5A5A
            data += restamped(self.encode(channels, 1), 0, serial)
        path = os.path.join(self.dir, "%dch-%s.ogg" % (channels, label))
        with open(path, "wb") as f:
            f.write(data)
        return path

    cache_files = staticmethod(lengths.OggVorbisLengthsTest.cache_files)

    def load_each(self, paths, cache):
        """As the lengths test loads its files: each in a session of its own at 44.1 kHz, caching
        every asset in `cache`."""
        return lengths.OggVorbisLengthsTest.load_each(self, [(path, RATE) for path in paths], cache)

    def test_every_channel_count_and_shape_is_libvorbisfiles_decode(self):
        cases = [(channels, label, self.fixture(channels, label)) for channels in range(1, 9) for label in SHAPES]
        paths = [path for _, _, path in cases]
        cache = tempfile.mkdtemp(prefix="cache-", dir=self.dir)
        written = {}
        for (channels, label, path), (entry, added, new_files) in zip(cases, self.load_each(paths, cache)):
            with self.subTest(channels=channels, shape=label):
                reference = libvorbisfile_reference(path)
                frames = len(reference) // channels
                self.assertEqual(entry, {"filePath": path, "channels": channels, "sampleRate": float(RATE),
                                         "lengthSamples": frames})
                self.assertEqual((added["assetLengthSamples"], added["assetChannels"]), (frames, channels))
                (name,) = new_files
                cache_file = os.path.join(cache, name)
                written[path] = (os.stat(cache_file).st_ino, frames)
                got_channels, got_frames, _, samples = read_cache_file(cache_file)
                self.assertEqual((got_channels, got_frames), (channels, frames))
                for c in range(channels):
                    expected = reference[c::channels]
                    self.assertEqual(len(samples[c]), len(expected))
                    worst = max(map(abs, map(operator.sub, samples[c], expected)))
                    self.assertLessEqual(worst, TOLERANCE, "channel %d" % c)

        # From the cache: a new engine maps each file's cache file, writing none.
        for (channels, label, path), (_, added, new_files) in zip(cases, self.load_each(paths, cache)):
            with self.subTest(channels=channels, shape=label, run="again"):
                inode, frames = written[path]
                self.assertEqual(added["assetLengthSamples"], frames)
                self.assertEqual(new_files, [])
                self.assertIn(inode, [os.stat(os.path.join(cache, n)).st_ino for n in self.cache_files(cache)])


if __name__ == "__main__":
    unittest.main()
