"""Audio files as users have them, through the real engine: every format and
rate the decoders take, against the reference decoders (the ffmpeg command line,
and libvorbis through sox for Ogg Vorbis), renamed copies, and hostile files
answered under an address-space limit."""

import array
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from audio_fixtures import (ogg_crc, ogg_page_spans, read_cache_file, run, sine, write_project,  # noqa: E402
                            write_wav)
from quenlar_client import Engine, address_space_limit  # noqa: E402

UNREADABLE = "Unsupported or unreadable audio format: "
SECONDS = 0.37   # not a whole number of codec frames at any rate


def ffmpeg(source, target, *codec):
    run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", source, *codec, target)


def decode_f32(*cmd):
    """Interleaved float32 samples written to stdout by a reference decoder."""
    out = array.array("f")
    out.frombytes(subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout)
    return out


def ffmpeg_reference(path):
    return decode_f32("ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-f", "f32le", "-c:a", "pcm_f32le", "-")


def sox_reference(path):
    return decode_f32("sox", path, "-t", "f32", "-")


def container_frames(path):
    """The audio stream's length in samples as the MP4 container (its edit list) gives it."""
    text = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                           "stream=duration_ts", "-of", "default=nw=1:nk=1", path],
                          check=True, stdout=subprocess.PIPE, text=True).stdout
    return int(text.split()[0])


# label, file name, file rate, how it is made from the 16-bit source WAV, reference
# decoder, largest difference allowed per sample. Lossless codecs give the source's
# integers, so the conversions to float agree exactly; lossy ones run the same
# decoder (FFmpeg) or another build of it (libvorbis, whose output sox rounds to 16 bits).
LOSSLESS = 0.0
CASES = [
    *[("mp3-%d" % rate, "lame-%d.mp3" % rate, rate, lambda src, dst: run("lame", "--quiet", src, dst),
       ffmpeg_reference, 1e-6) for rate in (8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000)],
    ("wav24", "sox24.wav", 48000, lambda src, dst: run("sox", src, "-b", "24", dst), ffmpeg_reference, LOSSLESS),
    ("aiff", "sox.aiff", 48000, lambda src, dst: run("sox", src, dst), ffmpeg_reference, LOSSLESS),
    ("flac", "sox.flac", 44100, lambda src, dst: run("sox", src, dst), ffmpeg_reference, LOSSLESS),
    ("ogg", "sox.ogg", 22050, lambda src, dst: run("sox", src, dst), sox_reference, 1.0 / 32768 + 1e-6),
    ("aac", "aac.m4a", 48000, lambda src, dst: ffmpeg(src, dst, "-c:a", "aac"), ffmpeg_reference, 1e-6),
    ("alac", "alac.m4a", 44100, lambda src, dst: ffmpeg(src, dst, "-c:a", "alac"), ffmpeg_reference, LOSSLESS),
    ("caf", "pcm.caf", 32000, lambda src, dst: ffmpeg(src, dst, "-c:a", "pcm_s24be"), ffmpeg_reference, LOSSLESS),
    ("aifc-ulaw", "ulaw.aifc", 8000, lambda src, dst: ffmpeg(src, dst, "-c:a", "pcm_mulaw", "-f", "aiff"),
     ffmpeg_reference, LOSSLESS),
    ("aifc-alaw", "alaw.aifc", 16000, lambda src, dst: ffmpeg(src, dst, "-c:a", "pcm_alaw", "-f", "aiff"),
     ffmpeg_reference, LOSSLESS),
    ("wav-ulaw", "ulaw.wav", 11025, lambda src, dst: ffmpeg(src, dst, "-c:a", "pcm_mulaw"), ffmpeg_reference,
     LOSSLESS),
]


class FormatsTest(unittest.TestCase):
    """Each file loaded into a session at its own rate (no resampling) with every
    asset written to a cache file, so the samples the engine decoded can be read."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qnl-formats-")
        cls.files = {}
        for label, name, rate, make, reference, tolerance in CASES:
            frames = int(rate * SECONDS)
            source = os.path.join(cls.dir, "source-%s.wav" % label)
            write_wav(source, rate, [sine(440, rate, frames), sine(660, rate, frames, 0.25)], float32=False)
            path = os.path.join(cls.dir, name)
            make(source, path)
            cls.files[label] = (path, frames)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def load_at_own_rate(self, path, rate):
        """(probe entry, addClip result, channels of the cached asset) in an engine at `rate`."""
        cache = tempfile.mkdtemp(prefix="cache-", dir=self.dir)
        project = os.path.join(cache, "session.json")
        write_project(project, [], rate=rate)
        with Engine(env={"QUENLAR_CACHE_DIR": cache, "QUENLAR_STREAM_THRESHOLD_MB": "0"}) as e:
            e.result("session.load", {"path": project})
            (entry,) = e.result("session.probeAudioFiles", {"filePaths": [path]})["files"]
            track = e.result("session.addTrack")["trackId"]
            added = e.result("session.addClip", {"trackId": track, "filePath": path, "timelineStartSample": 0})
            self.assertEqual(e.close(), 0)
        (name,) = [n for n in os.listdir(cache) if n.endswith(".qnac")]
        _, _, _, samples = read_cache_file(os.path.join(cache, name))
        return entry, added, samples

    def test_lengths_and_samples_match_the_reference_decoders(self):
        for label, name, rate, make, reference, tolerance in CASES:
            with self.subTest(label):
                path, source_frames = self.files[label]
                expected = reference(path)
                expected_frames = len(expected) // 2
                if label == "aac":
                    # ffmpeg's command line keeps the encoder's padding at the end;
                    # the container's edit list says where the audio stops.
                    expected_frames = container_frames(path)
                if label.startswith(("mp3", "aac")):
                    # With the encoder's delay and padding removed, the file lines up
                    # with the WAV it was made from.
                    self.assertEqual(expected_frames, source_frames)

                entry, added, samples = self.load_at_own_rate(path, rate)
                self.assertEqual(entry, {"filePath": path, "channels": 2, "sampleRate": float(rate),
                                         "lengthSamples": expected_frames})
                self.assertEqual((added["assetLengthSamples"], added["assetChannels"], added["assetSampleRate"]),
                                 (expected_frames, 2, float(rate)))
                worst = max(abs(samples[c][n] - expected[2 * n + c])
                            for c in range(2) for n in range(expected_frames))
                self.assertLessEqual(worst, tolerance)

    def test_mp3_lines_up_with_its_source(self):
        # Delay left in would shift the 440 Hz sine by hundreds of samples: against
        # the source, the residual would be of the order of the signal itself.
        for rate in (8000, 22050, 48000):
            with self.subTest(rate=rate):
                path, frames = self.files["mp3-%d" % rate]
                source = sine(440, rate, frames)
                _, _, samples = self.load_at_own_rate(path, rate)
                margin = frames // 10
                error = sum((samples[0][n] - source[n]) ** 2 for n in range(margin, frames - margin))
                energy = sum(source[n] ** 2 for n in range(margin, frames - margin))
                self.assertLess(error / energy, 0.01)   # 20 dB below the signal

    def test_a_renamed_file_is_read_by_its_content(self):
        renames = {"wav24": ".mp3", "aiff": ".aifc", "flac": ".ogg", "ogg": ".wav", "mp3-22050": ".wav",
                   "aac": ".mp3", "alac": ".flac", "caf": ".aiff", "aifc-ulaw": ".wav"}
        originals, copies = [], []
        for label, extension in renames.items():
            path = self.files[label][0]
            copy = os.path.join(self.dir, "renamed-" + label + extension)
            shutil.copyfile(path, copy)
            originals.append(path)
            copies.append(copy)
        with Engine() as e:
            probed = e.result("session.probeAudioFiles", {"filePaths": originals + copies})["files"]
            track = e.result("session.addTrack")["trackId"]
            for original, copy in zip(probed[:len(originals)], probed[len(originals):]):
                with self.subTest(copy["filePath"]):
                    self.assertIn("lengthSamples", original)
                    self.assertEqual(dict(copy, filePath=original["filePath"]), original)
                    added = e.result("session.addClip", {"trackId": track, "filePath": copy["filePath"],
                                                         "timelineStartSample": 0})
                    self.assertEqual(added["assetChannels"], 2)


ADDRESS_SPACE_LIMIT = 1 << 30



def ogg_claiming(data, granule):
    """The Ogg stream with its last page's granule position (the length a reader
    takes from it) set to `granule`, the page's checksum made good again."""
    import struct
    pages, at = [], 0
    while at < len(data):
        assert data[at:at + 4] == b"OggS"
        segments = data[at + 26]
        size = 27 + segments + sum(data[at + 27:at + 27 + segments])
        pages.append(at)
        at += size
    last = bytearray(data[pages[-1]:])
    last[6:14] = struct.pack("<q", granule)
    last[22:26] = b"\0\0\0\0"
    last[22:26] = struct.pack("<I", ogg_crc(bytes(last)))
    return data[:pages[-1]] + bytes(last)


def wav_header(data_bytes, rate=44100, channels=2):
    """A 16-bit PCM WAV header whose data chunk claims `data_bytes`."""
    import struct
    block = 2 * channels
    return (b"RIFF" + struct.pack("<I", min(36 + data_bytes, 0xFFFFFFFF)) + b"WAVE" + b"fmt " +
            struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * block, block, 16) +
            b"data" + struct.pack("<I", data_bytes))


def ogg_pages(data):
    return [data[at:at + size] for at, size in ogg_page_spans(data)]


def ogg_page(header, lacing, body, sequence):
    """A page with `header`'s flags, granule position and serial, numbered `sequence`."""
    import struct
    page = bytearray(header[:27])
    page[18:22] = struct.pack("<I", sequence)
    page[26] = len(lacing)
    page += bytes(lacing) + body
    page[22:26] = b"\0\0\0\0"
    page[22:26] = struct.pack("<I", ogg_crc(bytes(page)))
    return bytes(page)


def ogg_audio_on_header_page(data):
    """The stream with its first audio page joined to the page of its last
    headers, as some encoders write it. That page's granule position then counts
    packets a reader positioned at the first page after the headers never sees:
    libvorbisfile starts its decode there, past a start trim of at least the
    joined page's granule position."""
    pages = ogg_pages(data)
    headers, audio = pages[1], pages[2]
    joined = bytearray(audio[:27])
    joined[5] = headers[5]
    lacing = headers[27:27 + headers[26]] + audio[27:27 + audio[26]]
    body = headers[27 + headers[26]:] + audio[27 + audio[26]:]
    rest = [ogg_page(p, p[27:27 + p[26]], p[27 + p[26]:], n) for n, p in enumerate(pages[3:], 2)]
    return b"".join([pages[0], ogg_page(joined, lacing, body, 1)] + rest)


def granule(page):
    import struct
    return struct.unpack("<q", page[6:14])[0]


# For each Vorbis channel count, the Vorbis channel that holds each channel of
# WAV's order (FL FR FC LFE BL BR SL SR, as far as the layout has them), by the
# two formats' definitions: Vorbis I orders 3 channels L C R, 5.1 L C R BL BR
# LFE, 7.1 L C R SL SR BL BR LFE, and so on. Other counts keep their order.
VORBIS_CHANNEL_OF_WAV = {
    3: [0, 2, 1],
    5: [0, 2, 1, 3, 4],
    6: [0, 2, 1, 5, 3, 4],
    7: [0, 2, 1, 6, 5, 3, 4],
    8: [0, 2, 1, 7, 5, 6, 3, 4],
}


def libvorbisfile_reference(path):
    """Interleaved float samples of libvorbisfile's straight decode of `path` from its first
    page (every link of a chain in turn: opening a chain leaves libvorbisfile in its last
    link, so a chain is first sought back to its start), its channels put in WAV's order."""
    import ctypes
    lib = ctypes.CDLL("libvorbisfile.so.3")
    lib.ov_fopen.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
    lib.ov_info.restype = ctypes.POINTER(ctypes.c_int * 2)   # version, channels
    lib.ov_info.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.ov_raw_seek.argtypes = [ctypes.c_void_p, ctypes.c_long]
    lib.ov_streams.argtypes = [ctypes.c_void_p]
    lib.ov_read_float.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.POINTER(ctypes.POINTER(ctypes.c_float))),
                                  ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    lib.ov_read_float.restype = ctypes.c_long
    handle = ctypes.create_string_buffer(4096)   # an OggVorbis_File (under 1 KiB)
    assert lib.ov_fopen(path.encode(), handle) == 0
    if lib.ov_streams(handle) > 1:
        assert lib.ov_raw_seek(handle, 0) == 0
    channels = lib.ov_info(handle, 0).contents[1]
    order = VORBIS_CHANNEL_OF_WAV.get(channels, list(range(channels)))
    out = array.array("f")
    pcm = ctypes.POINTER(ctypes.POINTER(ctypes.c_float))()
    section = ctypes.c_int()
    while True:
        got = lib.ov_read_float(handle, ctypes.byref(pcm), 4096, ctypes.byref(section))
        if got <= 0:
            assert got == 0
            break
        assert lib.ov_info(handle, section.value).contents[1] == channels
        out.extend(pcm[order[c]][n] for n in range(got) for c in range(channels))
    lib.ov_clear(handle)
    return out


class OggGranuleTrimTest(unittest.TestCase):
    """Ogg Vorbis streams whose granule positions trim their ends: each is read
    as libvorbisfile, the reference decoder, reads it straight through, and a
    stream whose decode starts past a start trim is the same decode as its
    untrimmed original from that frame on, without a splice."""

    RATE = 44100
    FRAMES = 3 * 44100 + 77   # no whole number of blocks: the last page trims the end

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-ogg-trim-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def decoded(self, path):
        """(probe entry, addClip result, channels of the cached asset) at the file's own rate."""
        return FormatsTest.load_at_own_rate(self, path, self.RATE)

    def test_both_trims_are_honoured_as_libvorbisfile_honours_them(self):
        source = os.path.join(self.dir, "source.wav")
        write_wav(source, self.RATE, [sine(440, self.RATE, self.FRAMES), sine(660, self.RATE, self.FRAMES, 0.25)],
                  float32=False)
        original = os.path.join(self.dir, "end-trim.ogg")
        run("sox", source, original)
        with open(original, "rb") as f:
            data = f.read()
        start_trimmed = os.path.join(self.dir, "start-trim.ogg")
        with open(start_trimmed, "wb") as f:
            f.write(ogg_audio_on_header_page(data))
        joined_granule = granule(ogg_pages(data)[2])

        whole_entry, _, whole = self.decoded(original)
        self.assertEqual(whole_entry["lengthSamples"], self.FRAMES)
        entry, added, samples = self.decoded(start_trimmed)
        frames = entry["lengthSamples"]
        self.assertEqual(added["assetLengthSamples"], frames)
        # The start trim: the joined page's packets, and the first packet after
        # them, which only primes the decoder (at most half a long block).
        trim = self.FRAMES - frames
        self.assertGreaterEqual(trim, joined_granule)
        self.assertLessEqual(trim, joined_granule + 4096)
        for label, path, got, length in (("end trim", original, whole, self.FRAMES),
                                          ("start trim", start_trimmed, samples, frames)):
            with self.subTest(label):
                reference = libvorbisfile_reference(path)
                self.assertEqual(len(reference), 2 * length)
                self.assertEqual(len(got[0]), length)
                worst = max(abs(got[c][n] - reference[2 * n + c]) for c in range(2) for n in range(length))
                self.assertLessEqual(worst, 1e-6)
        # One continuous decode: frame for frame the original's from the trim on.
        self.assertEqual([list(ch) for ch in samples], [list(ch[trim:]) for ch in whole])


class HostileFilesTest(unittest.TestCase):
    """Files that lie, end early, are noise or are no files at all, each answered
    quickly by an engine whose address space is limited to 1 GiB: allocating what
    a header claims would fail there instead of loading what the file holds."""

    HELD = 1000   # frames really present behind the lying headers

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qnl-hostile-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def file(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def encoded(self, name, make, seconds=4):
        source = os.path.join(self.dir, "source-" + name + ".wav")
        frames = int(44100 * seconds)
        write_wav(source, 44100, [sine(440, 44100, frames), sine(660, 44100, frames, 0.25)], float32=False)
        path = os.path.join(self.dir, name)
        make(source, path)
        return path, frames

    def truncated(self, path):
        with open(path, "rb") as f:
            data = f.read()
        return self.file("half-" + os.path.basename(path), data[:len(data) // 2])

    def test_each_hostile_file_gets_its_answer(self):
        rng = random.Random(34)
        noise = bytes(rng.getrandbits(8) for _ in range(64 * 1024))
        held = b"".join((1000 * (n % 50 - 25)).to_bytes(2, "little", signed=True) * 2 for n in range(self.HELD))
        flac, flac_frames = self.encoded("full.flac", lambda s, d: run("sox", s, d))
        mp3, mp3_frames = self.encoded("full.mp3", lambda s, d: run("lame", "--quiet", s, d))
        ogg, ogg_frames = self.encoded("full.ogg", lambda s, d: run("sox", s, d))
        with open(ogg, "rb") as f:
            claiming_ogg = self.file("claims-2-30.ogg", ogg_claiming(f.read(), 1 << 30))
        with open(mp3, "rb") as f:
            damaged_mp3 = self.file("damaged.mp3", f.read()[:1024] + noise)
        fifo = os.path.join(self.dir, "fifo.wav")
        os.mkfifo(fifo)

        # path -> expected answer: ("frames", n) loads n frames at 44.1 kHz; ("block", n) loads
        # n up to n + 2048 frames; ("shorter", n)
        # loads more than none and fewer than n frames; ("either", n) may also be refused;
        # an error code is a refusal.
        cases = {
            self.file("claims-4gib.wav", wav_header(0xFFFFFFFF)): "QNL-FILE-0002",
            self.file("claims-1gib.wav", wav_header(1 << 30) + held): ("frames", self.HELD),
            self.file("claims-1gib-odd.wav", wav_header(1 << 30) + held + b"\x01\x02\x03"): ("frames", self.HELD),
            # Its packets end where they did; with the end's trim gone the last
            # block's encoder padding stays: at most one block (2048 frames) more.
            claiming_ogg: ("block", ogg_frames),
            self.truncated(flac): ("shorter", flac_frames),
            self.truncated(mp3): ("shorter", mp3_frames),
            damaged_mp3: ("either", mp3_frames),
            self.file("noise.wav", noise): "QNL-FILE-0002",
            self.file("noise.mp3", noise): "QNL-FILE-0002",
            self.file("noise.flac", noise): "QNL-FILE-0002",
            self.file("noise.m4a", noise): "QNL-FILE-0002",
            self.file("empty.mp3", b""): "QNL-FILE-0002",
            fifo: "QNL-FILE-0002",
            "/dev/zero": "QNL-FILE-0002",
            self.dir: "QNL-FILE-0001",
        }
        with Engine(preexec_fn=address_space_limit(ADDRESS_SPACE_LIMIT)) as e:
            track = e.result("session.addTrack")["trackId"]
            for path, expected in cases.items():
                with self.subTest(os.path.basename(path)):
                    started = time.monotonic()
                    (entry,) = e.result("session.probeAudioFiles", {"filePaths": [path]}, timeout=10)["files"]
                    res = e.request("session.addClip", {"trackId": track, "filePath": path,
                                                        "timelineStartSample": 0}, timeout=10)
                    self.assertLess(time.monotonic() - started, 10)
                    if isinstance(expected, str):
                        self.assertEqual(res["error"]["code"], expected, res)
                        prefix = UNREADABLE if expected == "QNL-FILE-0002" else "Audio file not found: "
                        self.assertEqual(res["error"]["message"], prefix + path)
                        self.assertEqual(entry, {"filePath": path, "error": prefix + path})
                        continue
                    kind, frames = expected
                    if kind == "either" and not res["ok"]:
                        self.assertEqual(res["error"]["code"], "QNL-FILE-0002")
                        continue
                    self.assertTrue(res["ok"], res)
                    length = res["result"]["assetLengthSamples"]
                    if kind == "frames":
                        self.assertEqual(length, frames)
                        self.assertEqual(entry["lengthSamples"], frames)
                    elif kind == "block":
                        self.assertGreaterEqual(length, frames)
                        self.assertLessEqual(length, frames + 2048)
                    else:
                        self.assertGreater(length, 0)
                        self.assertLess(length, frames)
                    # The probe reports what the loader yields, damaged files included.
                    self.assertEqual(entry["lengthSamples"], length)
            # The engine is alive and answering after all of them.
            self.assertIn("revision", e.result("session.getRevision"))
            self.assertEqual(e.close(), 0)


if __name__ == "__main__":
    unittest.main()
