"""Chained Ogg Vorbis files (whole streams one after another, as joining two
.ogg files makes them), through the real engine: a chain whose links share
their rate and channel count plays every link, from the first, in order,
sample for sample the links' own decodes (libvorbisfile, each link alone),
libvorbisfile's decode of the chain from its start, and ffmpeg's decode of the
chain; a chain whose links differ in rate or channel count is refused with an
error that says so, by the probe and by an import."""

import array
import ctypes
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from audio_fixtures import ogg_crc, ogg_page_spans, read_audio_file, run, sine, write_wav  # noqa: E402
from quenlar_client import Engine, engine_path  # noqa: E402
from test_audio_formats import libvorbisfile_reference  # noqa: E402
from test_ogg_vorbis_channels import restamped  # noqa: E402

CHILD_TIMEOUT = 120
RATE = 44100
# Decoders of one stream differ by float rounding only (a few parts in 100,000).
TOLERANCE = 1e-4
# ffmpeg ends each link of a chain this many frames early (half of the
# encoder's 256-frame short block) where the stream's last page trims the end:
# it fills them with the next link's first, overlapped output (which
# libvorbisfile drops), and after the last link it stops there. Those frames
# are not compared with ffmpeg's.
FFMPEG_SPLICE = 128
LINKS_DIFFER = "Unsupported chained Ogg Vorbis file (its links differ in sample rate or channel count): "


def ffmpeg_decode(path, channels):
    """ffmpeg's decode of `path` as planar float channels."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "f32le", "-c:a", "pcm_f32le", "-"],
                         check=True, capture_output=True).stdout
    samples = array.array("f")
    samples.frombytes(raw)
    return [samples[c::channels] for c in range(channels)]


def with_checksum(page):
    """The Ogg page with its checksum made good."""
    page = bytearray(page)
    page[22:26] = b"\0\0\0\0"
    page[22:26] = struct.pack("<I", ogg_crc(bytes(page)))
    return bytes(page)


def with_hidden_bytes(stream, hidden, junk):
    """The Ogg stream with `hidden` appended to the last whole packet of its third page (the
    first audio page: a Vorbis decoder ignores bytes past a packet's audio) and `junk` after
    that page, where a page sync must look for the next page past the page it took."""
    spans = list(ogg_page_spans(stream))
    at, size = spans[2]
    page = stream[at:at + size]
    segments = page[26]
    lacing = list(page[27:27 + segments])
    body = page[27 + segments:]
    packets, piece, offset = [], b"", 0
    for value in lacing:
        piece += body[offset:offset + value]
        offset += value
        if value < 255:
            packets.append(piece)
            piece = b""
    open_end = piece if lacing[-1] == 255 else None   # a packet the next page goes on with
    packets[-1] += hidden
    lacing, body = [], b""
    for packet in packets:
        lacing += [255] * (len(packet) // 255) + [len(packet) % 255]
        body += packet
    if open_end is not None:
        lacing += [255] * (len(open_end) // 255)
        body += open_end
    assert len(lacing) <= 255
    page = with_checksum(page[:26] + bytes([len(lacing)]) + bytes(lacing) + body)
    return stream[:at] + page + junk + stream[at + size:]


def empty_pages_before_audio(stream, count, serial):
    """The Ogg stream with `count` pages of no packets (granule position -1, the sequence
    numbers kept in order) between its header pages and its audio: still one whole stream.
    The checksums are libogg's own, for speed."""
    libogg = ctypes.CDLL("libogg.so.0")

    class OggPage(ctypes.Structure):
        _fields_ = [("header", ctypes.c_void_p), ("header_len", ctypes.c_long),
                    ("body", ctypes.c_void_p), ("body_len", ctypes.c_long)]

    empty = ctypes.create_string_buffer(b"OggS\0\0" + struct.pack("<qIIIB", -1, serial, 0, 0, 0), 27)
    page = OggPage(ctypes.addressof(empty), 27, ctypes.addressof(empty), 0)
    out, sequence = [], 0
    for at, size in ogg_page_spans(stream):
        if struct.unpack("<q", stream[at + 6:at + 14])[0] > 0 and sequence == 2:
            for _ in range(count):
                struct.pack_into("<I", empty, 18, sequence)
                libogg.ogg_page_checksum_set(ctypes.byref(page))
                out.append(empty.raw)
                sequence += 1
        header = bytearray(stream[at:at + size])
        header[18:22] = struct.pack("<I", sequence)
        out.append(with_checksum(header))
        sequence += 1
    return b"".join(out)


class ChainedOggTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-chained-ogg-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = {"QUENLAR_CACHE_DIR": os.path.join(self.dir, "cache")}

    def link(self, name, rate, frames, frequencies):
        """One Ogg Vorbis stream (sox's) of a tone per channel; its bytes."""
        source = os.path.join(self.dir, name + ".wav")
        write_wav(source, rate, [sine(f, rate, frames, 0.4) for f in frequencies], float32=False)
        path = os.path.join(self.dir, name + ".ogg")
        run("sox", source, path)
        return path

    def chain(self, name, links, serials=None, junk=b""):
        """The links joined into one file, each link's pages given a serial number of its own
        (or serials[n] for link n), `junk` between links."""
        data = b""
        for n, path in enumerate(links):
            with open(path, "rb") as f:
                link = f.read()
            data += (junk if n else b"") + restamped(link, 0, 0x51000000 + n if serials is None else serials[n])
        path = os.path.join(self.dir, name + ".ogg")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def played(self, e, path, frames):
        """The stereo render of the file as a clip at 0 on a stereo track, `frames` long."""
        e.result("session.clear")
        track = e.result("session.addTrack", {"channels": 2})["trackId"]
        added = e.result("session.addClip", {"trackId": track, "filePath": path, "timelineStartSample": 0},
                         timeout=CHILD_TIMEOUT)
        out = os.path.join(self.dir, "render-%s.wav" % os.path.basename(path))
        e.result("render.offline", {"outPath": out, "startSample": 0, "lengthSamples": frames},
                 timeout=CHILD_TIMEOUT)
        return added, read_audio_file(out)["channels"]

    def assert_close(self, got, want, what):
        self.assertEqual(len(got), len(want), what)
        bad = [n for n in range(len(want)) if abs(got[n] - want[n]) > TOLERANCE]
        self.assertEqual(bad[:5], [], "%s: %d frames differ" % (what, len(bad)))

    def assert_plays_links(self, e, path, links, from_start=True, with_ffmpeg=True):
        """The chain at `path` plays the links one after another: each link decoded alone,
        libvorbisfile's decode of the chain from its start (when `from_start`: it reads a
        link that reuses a serial number as part of the link before), and ffmpeg's decode
        (when `with_ffmpeg`: a false page start between links makes it lose the next link)."""
        alone = [libvorbisfile_reference(link) for link in links]
        lengths = [len(samples) // 2 for samples in alone]
        frames = sum(lengths)
        expected = [array.array("f", [v for samples in alone for v in samples[c::2]]) for c in range(2)]
        (entry,) = e.result("session.probeAudioFiles", {"filePaths": [path]}, timeout=CHILD_TIMEOUT)["files"]
        self.assertEqual(entry, {"filePath": path, "channels": 2, "sampleRate": float(RATE),
                                 "lengthSamples": frames})
        added, rendered = self.played(e, path, frames)
        self.assertEqual((added["assetLengthSamples"], added["assetChannels"]), (frames, 2))
        reference = libvorbisfile_reference(path) if from_start else None
        if from_start:
            self.assertEqual(len(reference), 2 * frames)
        ffmpeg = ffmpeg_decode(path, 2) if with_ffmpeg else [[], []]
        self.assertGreaterEqual(len(ffmpeg[0]), frames - FFMPEG_SPLICE if with_ffmpeg else 0)
        ends = [sum(lengths[:n + 1]) for n in range(len(lengths))]
        spliced = set(n for end in ends for n in range(end - FFMPEG_SPLICE, end))
        for c in range(2):
            with self.subTest(channel=c):
                self.assert_close(rendered[c], expected[c], "the links decoded alone")
                if from_start:
                    self.assert_close(rendered[c], reference[c::2], "libvorbisfile's decode from the start")
                kept = [n for n in range(min(frames, len(ffmpeg[c]))) if n not in spliced]
                self.assert_close([rendered[c][n] for n in kept], [ffmpeg[c][n] for n in kept], "ffmpeg's decode")

    def test_a_chain_of_one_shape_plays_every_link_in_order(self):
        links = [self.link("first", RATE, 30000, [440, 660]),
                 self.link("second", RATE, 25000, [550, 330]),
                 self.link("third", RATE, 12345, [770, 880])]
        path = self.chain("three-links", links)
        with Engine(env=self.env) as e:
            self.assert_plays_links(e, path, links)
            self.assertEqual(e.close(), 0)

    def test_links_that_share_a_serial_number_each_play_whole(self):
        first = self.link("first", RATE, 30000, [440, 660])
        second = self.link("second", RATE, 25000, [550, 330])
        third = self.link("third", RATE, 12345, [770, 880])
        cases = {
            "two files numbered alike": ([first, second], [7, 7], b""),
            "a file joined to itself": ([first, first], [7, 7], b""),
            "the third link takes the first's number again": ([first, second, third], [7, 8, 7], b""),
            "three links numbered alike": ([first, second, third], [0, 0, 0], b""),
            "junk between links numbered alike": ([first, second], [7, 7], b"junk between links " * 50),
            # A page's capture pattern and a start-of-stream flag with no page behind them.
            "a false page start between links numbered alike": ([first, second], [7, 7],
                                                                b"junk OggS\x00\x02 junk" * 50),
        }
        with Engine(env=self.env) as e:
            for label, (links, serials, junk) in cases.items():
                with self.subTest(label):
                    path = self.chain(label.replace(" ", "-"), links, serials, junk)
                    self.assert_plays_links(e, path, links, from_start=False, with_ffmpeg=b"OggS" not in junk)
            self.assertEqual(e.close(), 0)

    def test_a_page_hidden_in_a_packet_is_no_link(self):
        # A page sync that loses the pages past a page it took takes up the next page after
        # that page's end, never inside it: a page carried in a packet's bytes is no page.
        first = self.link("first", RATE, 60000, [440, 660])
        second = self.link("second", RATE, 25000, [550, 330])
        hidden = self.link("hidden", RATE, 5000, [1000, 1500])
        with open(first, "rb") as f:
            first_bytes = restamped(f.read(), 0, 7)
        with open(second, "rb") as f:
            second_bytes = restamped(f.read(), 0, 7)
        with open(hidden, "rb") as f:
            hidden_stream = restamped(f.read(), 0, 7)
        lone_start = with_checksum(b"OggS\0\x02" + struct.pack("<qIIIB", 0, 7, 0, 0, 1) + bytes([30]) +
                                   b"\x01vorbis" + bytes(23))
        cases = {"a whole stream of the same serial number": hidden_stream,
                 "a lone beginning-of-stream page": lone_start}
        with Engine(env=self.env) as e:
            for label, carried in cases.items():
                with self.subTest(label):
                    path = os.path.join(self.dir, label.replace(" ", "-") + ".ogg")
                    with open(path, "wb") as f:
                        f.write(with_hidden_bytes(first_bytes, carried, b"JUNK!") + second_bytes)
                    # ffmpeg plays the first link whole too (to the frames it ends each link
                    # early); past the junk it sets the second 128 frames late, so only the
                    # first link is held against it.
                    self.assert_plays_links(e, path, [first, second], from_start=False, with_ffmpeg=False)
                    _, rendered = self.played(e, path, 60000 - FFMPEG_SPLICE)
                    ffmpeg = ffmpeg_decode(path, 2)
                    for c in range(2):
                        self.assert_close(rendered[c], ffmpeg[c][:60000 - FFMPEG_SPLICE], "ffmpeg's first link")
            self.assertEqual(e.close(), 0)

    def test_a_long_run_of_empty_pages_plays(self):
        # Walking a million pages takes a while: the walk shows the checker it moves on.
        link = self.link("first", RATE, 60000, [440, 660])
        with open(link, "rb") as f:
            stream = restamped(f.read(), 0, 7)
        path = os.path.join(self.dir, "empty-pages.ogg")
        with open(path, "wb") as f:
            f.write(empty_pages_before_audio(stream, 1000000, 7))
        with Engine(env=self.env) as e:
            self.assert_plays_links(e, path, [link])
            self.assertEqual(e.close(), 0)

    def test_thousands_of_links_sharing_a_serial_number_play_in_bounded_memory(self):
        links = 3000
        link = self.link("short", RATE, 2000, [440, 660])
        with open(link, "rb") as f:
            stream = restamped(f.read(), 0, 7)
        path = os.path.join(self.dir, "many-links.ogg")
        with open(path, "wb") as f:
            f.write(stream * links)
        alone = libvorbisfile_reference(link)
        frames = links * (len(alone) // 2)
        # One part of the file is open at a time: the checker passes the whole file in an
        # address space of 256 MiB, where a handle open per link would need over 500 MiB.
        checker = os.path.join(os.path.dirname(engine_path()), "quenlar-audio-check")
        with open(path, "rb") as f:
            checked = subprocess.run([checker], stdin=f, capture_output=True, timeout=CHILD_TIMEOUT,
                                     preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (1 << 28, 1 << 28)))
        self.assertEqual((checked.returncode, checked.stdout.strip()), (0, b"checked"))
        with Engine(env=self.env) as e:
            added, rendered = self.played(e, path, frames)
            self.assertEqual((added["assetLengthSamples"], added["assetChannels"]), (frames, 2))
            for c in range(2):
                self.assert_close(rendered[c], alone[c::2] * links, "channel %d: the link %d times" % (c, links))
            self.assertEqual(e.close(), 0)

    def test_a_chain_whose_links_differ_is_refused_with_the_cause(self):
        first = self.link("first", RATE, 30000, [440, 660])
        cases = {
            "another rate": self.chain("rate", [first, self.link("slower", 22050, 15000, [550, 330])]),
            "another channel count": self.chain("channels", [first, self.link("mono", RATE, 25000, [550])]),
        }
        with Engine(env=self.env) as e:
            for label, path in cases.items():
                with self.subTest(label):
                    (entry,) = e.result("session.probeAudioFiles", {"filePaths": [path]},
                                        timeout=CHILD_TIMEOUT)["files"]
                    self.assertEqual(entry, {"filePath": path, "error": LINKS_DIFFER + path})
                    track = e.result("session.addTrack")["trackId"]
                    err = e.error("session.addClip", {"trackId": track, "filePath": path, "timelineStartSample": 0},
                                  timeout=CHILD_TIMEOUT)
                    self.assertEqual((err["code"], err["message"]), ("QNL-FILE-0002", LINKS_DIFFER + path))
            self.assertEqual(e.close(), 0)


if __name__ == "__main__":
    unittest.main()
