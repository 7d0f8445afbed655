"""Tiny audio fixtures for the protocol tests, made in the test run.

WAV files are written here byte by byte; the other formats are converted from
them with sox, lame and ffmpeg.
"""

import array
import json
import math
import os
import struct
import shutil
import subprocess
import tempfile
import unittest


def sine(frequency, rate, frames, amplitude=0.5):
    return [amplitude * math.sin(2 * math.pi * frequency * n / rate) for n in range(frames)]


def write_wav(path, rate, channels, float32):
    """Planar channels (lists of floats) as 16-bit PCM or 32-bit float WAV."""
    frames = len(channels[0])
    bits = 32 if float32 else 16
    block = len(channels) * bits // 8
    interleaved = [ch[n] for n in range(frames) for ch in channels]
    if float32:
        data = struct.pack("<%df" % len(interleaved), *interleaved)
    else:
        data = struct.pack("<%dh" % len(interleaved),
                           *(int(round(max(-1.0, min(1.0, v)) * 32767)) for v in interleaved))
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 3 if float32 else 1, len(channels), rate, rate * block, block, bits)
    header += b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(header + bytes(data))


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_formats(directory, rate=48000, frames=4800):
    """One stereo sine file per format, all `frames` long at `rate`. Returns {label: path}."""
    base = os.path.join(directory, "base16.wav")
    write_wav(base, rate, [sine(440, rate, frames), sine(660, rate, frames, 0.25)], float32=False)
    paths = {"wav16": base}
    paths["wavFloat"] = os.path.join(directory, "float.wav")
    write_wav(paths["wavFloat"], rate, [sine(440, rate, frames), sine(660, rate, frames, 0.25)], float32=True)
    for label, name in (("aiff", "sine.aiff"), ("flac", "sine.flac"), ("ogg", "sine.ogg")):
        paths[label] = os.path.join(directory, name)
        run("sox", base, paths[label])
    paths["mp3"] = os.path.join(directory, "sine.mp3")
    run("lame", "--quiet", "--resample", str(rate // 1000), base, paths["mp3"])
    return paths


def read_cache_file(path):
    """(channels, frames, rate, [samples of each channel]) of a ".qnac" asset cache file."""
    with open(path, "rb") as f:
        data = f.read()
    magic, version, channels, _, frames, rate = struct.unpack("<IIIIqd", data[:32])
    assert (magic, version) == (0x514E4143, 3), (magic, version)
    samples = array.array("f")
    samples.frombytes(data[32:32 + channels * frames * 4])
    return channels, frames, rate, [samples[c * frames:(c + 1) * frames] for c in range(channels)]


def audio_clip(cid, path, start, length, offset=0):
    """A project file's audio clip: `length` samples of `path` from `offset`, at timeline `start`."""
    return {"id": cid, "kind": "audio", "filePath": path, "timelineStartSample": start,
            "sourceOffsetSamples": offset, "lengthSamples": length}


def write_project(path, tracks, rate=44100):
    """A project file holding `tracks` (project-file track objects) at `rate`."""
    with open(path, "w") as f:
        json.dump({"schemaVersion": 24, "sampleRate": rate, "tracks": tracks}, f)


def _extended80(b):
    """An AIFF sample rate: an 80-bit IEEE extended float, big-endian."""
    exponent = ((b[0] & 0x7F) << 8) | b[1]
    mantissa = int.from_bytes(b[2:10], "big")
    sign = -1 if b[0] & 0x80 else 1
    return sign * mantissa * 2.0 ** (exponent - 16383 - 63)


def read_chunks(path):
    """Walks the chunks of a RIFF/WAVE or FORM/AIFF file without assuming a
    fixed header size. Returns (container, [(id, offset of data, size)...])."""
    with open(path, "rb") as f:
        data = f.read()
    container = data[:4]
    big = container == b"FORM"
    if container not in (b"RIFF", b"FORM"):
        raise ValueError("not a RIFF or FORM file: %r" % container)
    chunks = []
    pos = 12
    while pos + 8 <= len(data):
        cid = data[pos:pos + 4]
        size = int.from_bytes(data[pos + 4:pos + 8], "big" if big else "little")
        chunks.append((cid, pos + 8, size))
        pos += 8 + size + (size & 1)
    return container, chunks, data


def read_audio_file(path):
    """A WAV (PCM 16/24, float 32, plain or extensible) or AIFF (16/24) file as
    {"rate", "bits", "float", "chunks", "channels": planar lists of floats in -1..1}."""
    container, chunks, data = read_chunks(path)
    by_id = {cid: (off, size) for cid, off, size in chunks}
    if container == b"RIFF":
        off, _ = by_id[b"fmt "]
        tag, nch, rate, _, _, bits = struct.unpack("<HHIIHH", data[off:off + 16])
        if tag == 0xFFFE:  # extensible: the real tag leads the sub-format GUID
            tag = struct.unpack("<H", data[off + 24:off + 26])[0]
        off, size = by_id[b"data"]
        raw = data[off:off + size]
        is_float = tag == 3
        order = "little"
    else:
        off, _ = by_id[b"COMM"]
        nch, _, bits = struct.unpack(">hIh", data[off:off + 8])
        rate = _extended80(data[off + 8:off + 18])
        off, size = by_id[b"SSND"]
        skip = struct.unpack(">I", data[off:off + 4])[0]
        raw = data[off + 8 + skip:off + size]
        is_float = False
        order = "big"
    width = bits // 8
    frames = len(raw) // (width * nch)
    if is_float:
        values = struct.unpack("<%df" % (frames * nch), raw[:frames * nch * 4])
    else:
        scale = float(1 << (bits - 1))
        values = [int.from_bytes(raw[i:i + width], order, signed=True) / scale
                  for i in range(0, frames * nch * width, width)]
    return {"rate": rate, "bits": bits, "float": is_float, "chunks": [c[0] for c in chunks],
            "channels": [list(values[c::nch]) for c in range(nch)]}


def float_channels(test, path):
    """The channels of a 32-bit float audio file."""
    audio = read_audio_file(path)
    test.assertTrue(audio["float"], path)
    return audio["channels"]


def assert_same_samples(test, got, want, what):
    """Both stereo signals (lists of channels) hold the same samples."""
    for c in range(2):
        test.assertEqual(len(got[c]), len(want[c]), what)
        bad = [i for i in range(len(want[c])) if got[c][i] != want[c][i]]
        test.assertEqual(bad[:5], [], "%s, channel %d: %d samples differ, the first at %s" % (
            what, c, len(bad), bad[:5]))


def ogg_crc(data):
    """The Ogg page checksum: CRC-32, polynomial 0x04c11db7, not reflected, no final xor."""
    crc = 0
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1) & 0xFFFFFFFF
    return crc


def ogg_page_spans(data):
    """(offset, size) of each page of an Ogg stream."""
    pages, at = [], 0
    while at < len(data):
        assert data[at:at + 4] == b"OggS"
        segments = data[at + 26]
        size = 27 + segments + sum(data[at + 27:at + 27 + segments])
        pages.append((at, size))
        at += size
    return pages


def ogg_with_byte(data, page, position, value):
    """`data` with the byte at `position` (inside `page`) set to `value`, that page's checksum recomputed."""
    start, size = page
    changed = bytearray(data[start:start + size])
    changed[position - start] = value
    changed[22:26] = b"\0\0\0\0"
    changed[22:26] = struct.pack("<I", ogg_crc(bytes(changed)))
    return data[:start] + bytes(changed) + data[start + size:]


def ogg_header_mutations(data, seed):
    """Endless Ogg Vorbis streams of `data`'s size, each with one byte of its comment or setup
    header changed (the page checksum made good again), as (position, bytes)."""
    import random
    pages = ogg_page_spans(data)
    # The first page holds the identification header alone; the comment and
    # setup headers follow on pages whose granule position is 0.
    header_pages = [p for p in pages[1:] if struct.unpack("<q", data[p[0] + 6:p[0] + 14])[0] == 0]
    assert header_pages, "no comment/setup header page"
    rng = random.Random(seed)
    while True:
        page = rng.choice(header_pages)
        body = page[0] + 27 + data[page[0] + 26]
        position = rng.randrange(body, page[0] + page[1])
        value = rng.randrange(256)
        if value != data[position]:
            yield position, ogg_with_byte(data, page, position, value)


def kills_unchecked_decode(checker, path):
    """Whether a full decode of the file, as the engine makes it, dies: the engine's checker
    program `checker` run on it directly, once."""
    import signal
    with open(path, "rb") as f:
        done = subprocess.run([checker], stdin=f, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120)
    return done.returncode < 0 and -done.returncode in (signal.SIGFPE, signal.SIGSEGV, signal.SIGBUS)


class FileDirTest(unittest.TestCase):
    """Tests that write files of their own into a directory the class makes
    (named after PREFIX) and removes when it is done."""
    PREFIX = "qnl-files-"

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix=cls.PREFIX)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def write(self, name, data):
        """Writes the bytes to a file of that name in the directory; returns its path."""
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path
