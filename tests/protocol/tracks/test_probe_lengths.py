"""Headers that claim more, or other, frames than a file holds, through the real
engine: "session.probeAudioFiles" never reports more frames than the file's
bytes can hold, and a file with no audio frames is unreadable; "session.addClip"
agrees with the probe (the same length, or QNL-FILE-0002)."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from audio_fixtures import FileDirTest, write_project  # noqa: E402
from quenlar_client import Engine  # noqa: E402

UNREADABLE = "Unsupported or unreadable audio format: "
RATE = 44100


RF64_HEADER = 12 + 8 + 28 + 8 + 16 + 8


def pcm16(frames, channels):
    """`frames` frames of 16-bit samples, each sample its frame number (never all zero)."""
    return struct.pack("<%dh" % (frames * channels), *((n % 1000) + 1 for n in range(frames) for _ in range(channels)))


def fmt_chunk(channels, bits, block):
    return b"fmt " + struct.pack("<IHHIIHH", 16, 1, channels, RATE, RATE * block, block, bits)


def rf64(data_size, body, channels=2, riff_size=None):
    """An RF64 file whose ds64 chunk gives the data chunk `data_size` bytes and
    the RIFF chunk `riff_size` (default: the file's), holding `body`; the 32-bit
    RIFF and data chunk sizes are 0xFFFFFFFF, as RF64 writes them."""
    riff = RF64_HEADER - 8 + len(body) if riff_size is None else riff_size
    ds64 = b"ds64" + struct.pack("<IQQQI", 28, riff, data_size, 0, 0)
    return (b"RF64" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE" + ds64 + fmt_chunk(channels, 16, 2 * channels) +
            b"data" + struct.pack("<I", 0xFFFFFFFF) + body)


def rf64_claiming_most(total_bytes, riff_size):
    """A `total_bytes` stereo 16-bit RF64 file whose ds64 claims 2^63-1 data bytes."""
    frames = (total_bytes - RF64_HEADER) // 4
    return rf64((1 << 63) - 1, pcm16(frames, 2), riff_size=riff_size), frames


def wav_bits(bits, frames, channels=2):
    """A WAV of `bits`-bit samples, each stored in whole bytes as the format has
    them (block align = channels x bytes per sample): `frames` frames."""
    width = (bits + 7) // 8
    block = channels * width
    # Samples in the top bits of their bytes, the low bits zero (little-endian).
    shift = 8 * width - bits
    body = b"".join(((((n * 3) % 100 + 1) << shift)).to_bytes(width, "little") for n in range(frames * channels))
    return (b"RIFF" + struct.pack("<I", 36 + len(body)) + b"WAVE" + fmt_chunk(channels, bits, block) +
            b"data" + struct.pack("<I", len(body)) + body)


def aiff_frames(frames, channels=2, held=None):
    """A 16-bit AIFF whose COMM chunk claims `frames` frames and whose SSND chunk holds `held`."""
    held = frames if held is None else held
    samples = struct.pack(">%dh" % (held * channels), *([5] * (held * channels)))
    rate80 = struct.pack(">HQ", 16383 + 15, 44100 << 48)   # 44100 = 0xAC44 (16 bits): 2^15 <= 44100 < 2^16
    comm = b"COMM" + struct.pack(">IhIh", 18, channels, frames, 16) + rate80
    ssnd = b"SSND" + struct.pack(">III", 8 + len(samples), 0, 0) + samples
    return b"FORM" + struct.pack(">I", 4 + len(comm) + len(ssnd)) + b"AIFF" + comm + ssnd


def wav16(frames, claimed_bytes=None, channels=2):
    body = pcm16(frames, channels)
    size = len(body) if claimed_bytes is None else claimed_bytes
    return (b"RIFF" + struct.pack("<I", 36 + len(body)) + b"WAVE" + fmt_chunk(channels, 16, 2 * channels) +
            b"data" + struct.pack("<I", size) + body)


class ProbeLengthsTest(FileDirTest):
    PREFIX = "qnl-probe-lengths-"

    def test_lengths_are_what_the_bytes_hold(self):
        most, most_frames = rf64_claiming_most(400, (1 << 63) - 1)
        most_here, _ = rf64_claiming_most(400, None)
        self.assertEqual((len(most), len(most_here)), (400, 400))
        # name, file bytes, frames the probe must report (None: unreadable)
        cases = [
            ("rf64-claims-2^63-1-bytes.wav", most, most_frames),
            ("rf64-claims-2^63-1-data-bytes.wav", most_here, most_frames),
            ("rf64-exact.wav", rf64(4 * 50, pcm16(50, 2)), 50),
            ("rf64-data-size-minus-1.wav", rf64(0xFFFFFFFFFFFFFFFF, pcm16(50, 2)), None),
            ("rf64-no-frames.wav", rf64(0, b""), None),
            ("wav-7-bit.wav", wav_bits(7, 100), 100),
            ("wav-12-bit.wav", wav_bits(12, 100), 100),
            ("wav-claims-4-GiB.wav", wav16(60, 0xFFFFFFFC), 60),
            ("wav-no-frames.wav", wav16(0), None),
            ("aiff-no-frames.aiff", aiff_frames(0), None),
            ("aiff-claims-more.aiff", aiff_frames(1 << 30, held=70), 70),
            ("aiff-exact.aiff", aiff_frames(70), 70),
        ]
        paths = [self.write(name, data) for name, data, _ in cases]
        with Engine() as e:
            project = os.path.join(self.dir, "rate.json")
            write_project(project, [], rate=RATE)   # the files' own rate: no resampling
            e.result("session.load", {"path": project})
            files = e.result("session.probeAudioFiles", {"filePaths": paths})["files"]
            track = e.result("session.addTrack")["trackId"]
            for (name, data, frames), path, entry in zip(cases, paths, files):
                with self.subTest(name):
                    self.assertEqual(entry["filePath"], path)
                    params = {"trackId": track, "filePath": path, "timelineStartSample": 0}
                    if frames is None:
                        self.assertEqual(entry.get("error"), UNREADABLE + path)
                        self.assertNotIn("lengthSamples", entry)
                        err = e.error("session.addClip", params)
                        self.assertEqual((err["code"], err["message"]), ("QNL-FILE-0002", UNREADABLE + path))
                        continue
                    # At least one byte a frame (8 bits or more a sample): no file
                    # holds more frames than bytes.
                    self.assertLessEqual(frames * 2, len(data))
                    self.assertNotIn("error", entry)
                    self.assertEqual((entry["channels"], entry["sampleRate"], entry["lengthSamples"]),
                                     (2, RATE, frames))
                    added = e.result("session.addClip", params)
                    self.assertEqual((added["assetLengthSamples"], added["assetChannels"]), (frames, 2))
            self.assertEqual(e.result("engine.ping", {"nonce": "alive"})["nonce"], "alive")
            self.assertEqual(e.close(), 0)


if __name__ == "__main__":
    unittest.main()
