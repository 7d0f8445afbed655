"""Audio headers that no real file has, through the real engine: a WAV, AIFF,
AIFF-C or CAF file with one header field changed (channel count, sample size,
sample rate, frame count) is answered by "session.probeAudioFiles" and refused
by "session.addClip" with QNL-FILE-0002, by an engine whose address space is
limited to 1 GiB; WAV files holding Ogg Vorbis are refused the same way."""

import math
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from audio_fixtures import FileDirTest, run, sine, write_wav  # noqa: E402
from quenlar_client import Engine, address_space_limit  # noqa: E402

UNREADABLE = "Unsupported or unreadable audio format: "
RATE = 44100
FRAMES = 11025
# Far beyond what answering a header takes; an engine that hangs or decodes a
# claim of gigabytes does not answer within it.
ANSWER_TIMEOUT = 60
ADDRESS_SPACE_LIMIT = 1 << 30


def ffmpeg(source, target, *codec):
    run("ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", source, *codec, target)


def chunk_body(data, name, big_endian, start=12):
    """The offset of the body of the first RIFF/IFF chunk called `name`."""
    at = start
    while at + 8 <= len(data):
        (size,) = struct.unpack(">I" if big_endian else "<I", data[at + 4:at + 8])
        if data[at:at + 4] == name:
            return at + 8
        at += 8 + size + (size & 1)
    raise KeyError(name)


def extended80(value):
    """`value` as the 80-bit IEEE extended number of an AIFF sample rate."""
    mantissa, exponent = math.frexp(value)
    return struct.pack(">HQ", exponent - 1 + 16383, int(mantissa * (1 << 64)))


def patched(data, offset, fmt, value):
    out = bytearray(data)
    struct.pack_into(fmt, out, offset, value)
    return bytes(out)


def wav_fields(data):
    fmt = chunk_body(data, b"fmt ", False)
    return {"channels": (fmt + 2, "<H"), "rate": (fmt + 4, "<I"), "bits": (fmt + 14, "<H")}


def aiff_fields(data):
    comm = chunk_body(data, b"COMM", True)
    return {"channels": (comm, ">H"), "frames": (comm + 2, ">I"), "bits": (comm + 6, ">H"), "rate": (comm + 8, None)}


def caf_fields(data):
    desc = 20   # the audio description is the first chunk, after the 8-byte file header
    return {"rate": (desc, ">d"), "channels": (desc + 24, ">I"), "bits": (desc + 28, ">I")}


# field, value written into it. Each describes no real file: no channel or a
# count beyond any recording's (42,242 is the one-byte change of a stereo file's
# field), a sample size of none or of 29,984 bits, a rate of none, 1 Hz (which a
# resampler would stretch 44,100-fold) or beyond any converter's.
MUTATIONS = [
    ("channels", 0), ("channels", 42242), ("bits", 0), ("bits", 29984),
    ("rate", 0), ("rate", 1), ("rate", 4294967295),
]
CAF_MUTATIONS = [("rate", float("nan")), ("rate", 1e300)]


def vorbis_in_wav(ogg, smpl):
    """A WAV whose format tag says Ogg Vorbis (0x674F), holding an Ogg stream, as
    some sample packs have them; with a sampler chunk after the data or without."""
    fmt = struct.pack("<HHIIHHH", 0x674F, 2, RATE, 16000, 1, 16, 8) + b"\0" * 8
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
    body += b"fact" + struct.pack("<II", 4, FRAMES)
    body += b"data" + struct.pack("<I", len(ogg)) + ogg + b"\0" * (len(ogg) & 1)
    if smpl:
        sampler = struct.pack("<9I", 0, 0, 22676, 60, 0, 0, 0, 0, 0)
        body += b"smpl" + struct.pack("<I", len(sampler)) + sampler
    return b"RIFF" + struct.pack("<I", len(body)) + body


class AudioHeadersTest(FileDirTest):
    PREFIX = "qnl-headers-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        source = os.path.join(cls.dir, "source.wav")
        write_wav(source, RATE, [sine(440, RATE, FRAMES), sine(660, RATE, FRAMES, 0.25)], float32=False)
        made = {"wav": source}
        made["aiff"] = os.path.join(cls.dir, "source.aiff")
        run("sox", source, made["aiff"])
        made["aifc"] = os.path.join(cls.dir, "source.aifc")
        ffmpeg(source, made["aifc"], "-c:a", "pcm_mulaw", "-f", "aiff")
        made["caf"] = os.path.join(cls.dir, "source.caf")
        ffmpeg(source, made["caf"], "-c:a", "pcm_s24be")
        made["ogg"] = os.path.join(cls.dir, "source.ogg")
        run("sox", source, made["ogg"])
        cls.originals = made

    def mutated_files(self):
        """{path: label} of every format's file with one header field changed."""
        files = {}
        for kind, fields_of in (("wav", wav_fields), ("aiff", aiff_fields), ("aifc", aiff_fields),
                                ("caf", caf_fields)):
            with open(self.originals[kind], "rb") as f:
                data = f.read()
            fields = fields_of(data)
            mutations = MUTATIONS + (CAF_MUTATIONS if kind == "caf" else [])
            if "frames" in fields:
                mutations = mutations + [("frames", 0xFFFFFFFF)]
            for field, value in mutations:
                offset, fmt = fields[field]
                if fmt is None:
                    changed = data[:offset] + extended80(value) + data[offset + 10:]
                elif fmt == ">d":
                    changed = patched(data, offset, fmt, float(value))
                else:
                    changed = patched(data, offset, fmt, min(int(value), (1 << (8 * struct.calcsize(fmt))) - 1))
                label = "%s-%s-%s" % (kind, field, value)
                files[self.write(label + "." + kind, changed)] = label
        return files

    def answers(self, engine, track, path):
        (entry,) = engine.result("session.probeAudioFiles", {"filePaths": [path]}, timeout=ANSWER_TIMEOUT)["files"]
        added = engine.request("session.addClip", {"trackId": track, "filePath": path, "timelineStartSample": 0},
                               timeout=ANSWER_TIMEOUT)
        return entry, added

    def assert_refused(self, engine, track, path):
        entry, added = self.answers(engine, track, path)
        self.assertEqual(entry, {"filePath": path, "error": UNREADABLE + path})
        self.assertFalse(added["ok"], added)
        self.assertEqual(added["error"]["code"], "QNL-FILE-0002")
        self.assertEqual(added["error"]["message"], UNREADABLE + path)

    def test_headers_no_real_file_has_are_refused(self):
        with Engine(preexec_fn=address_space_limit(ADDRESS_SPACE_LIMIT)) as e:
            track = e.result("session.addTrack")["trackId"]
            # The files they were made from are read whole: the refusals are the fields'.
            for kind in ("wav", "aiff", "aifc", "caf"):
                with self.subTest(kind):
                    entry, added = self.answers(e, track, self.originals[kind])
                    self.assertEqual((entry["channels"], entry["sampleRate"], entry["lengthSamples"]),
                                     (2, float(RATE), FRAMES))
                    self.assertEqual(added["result"]["assetLengthSamples"], FRAMES)
            for path, label in self.mutated_files().items():
                with self.subTest(label):
                    self.assert_refused(e, track, path)
            self.assertIn("revision", e.result("session.getRevision"))
            self.assertEqual(e.close(), 0)

    def test_vorbis_in_wav_is_refused_with_or_without_a_sampler_chunk(self):
        with open(self.originals["ogg"], "rb") as f:
            ogg = f.read()
        with Engine(preexec_fn=address_space_limit(ADDRESS_SPACE_LIMIT)) as e:
            track = e.result("session.addTrack")["trackId"]
            # The same stream in its own container is read.
            entry, added = self.answers(e, track, self.originals["ogg"])
            self.assertEqual(entry["lengthSamples"], FRAMES)
            self.assertTrue(added["ok"], added)
            for smpl in (False, True):
                with self.subTest(smpl=smpl):
                    path = self.write("vorbis-%s.wav" % ("smpl" if smpl else "plain"), vorbis_in_wav(ogg, smpl))
                    self.assert_refused(e, track, path)
            self.assertEqual(e.close(), 0)


if __name__ == "__main__":
    unittest.main()
