"""What the project benches share: the command line of engines to compare,
pinning, resident memory, generated audio, the large project of
ProjectBench.cpp (saved by the engine itself), and the tables they print."""

import argparse
import json
import math
import os
import statistics
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))

from audio_fixtures import sine, write_wav  # noqa: E402
from quenlar_client import Engine  # noqa: E402

SLOW = 600
RATE = 44100
TRACKS = 64
CLIPS_PER_TRACK = 40
NOTES = 100000


def engines_parser(doc, rounds):
    """A parser of ENGINE [ENGINE...] --rounds N --cpus A,B; more options may be added."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("engines", nargs="+")
    parser.add_argument("--rounds", type=int, default=rounds)
    parser.add_argument("--cpus", default="")
    return parser


def cpu_set(text):
    return {int(c) for c in text.split(",") if c}


def start_engine(binary, cpus=(), env=None):
    """The engine `binary`, pinned to `cpus` when some are given."""
    os.environ["QUENLAR_ENGINE"] = binary
    return Engine(env=env, preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)


def rss_mb(engine):
    with open("/proc/%d/status" % engine.proc.pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024.0


def write_sine_wav(path, seconds, period_frames=100):
    """Stereo 16-bit WAV: one period of `period_frames` frames of a sine (and
    its negation on the right), repeated; files of other periods differ."""
    period = bytearray()
    for n in range(period_frames):
        v = int(round(0.5 * 32767 * math.sin(2 * math.pi * n / period_frames)))
        period += struct.pack("<hh", v, -v)
    frames = seconds * RATE
    data = bytes(period) * (frames // period_frames) + bytes(period[:4 * (frames % period_frames)])
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 2, RATE, RATE * 4, 4, 16)
    header += b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(header + data)


def make_document(wav, notes=NOTES):
    """The document of ProjectBench.cpp's makeDocument, element for element
    (with `notes` MIDI notes in all)."""
    tracks = []
    midi_left = TRACKS * (CLIPS_PER_TRACK - CLIPS_PER_TRACK // 4)
    notes_left = notes
    serial = 0
    for t in range(TRACKS):
        clips = []
        for c in range(CLIPS_PER_TRACK):
            serial += 1
            clip = {"id": "clip-%d" % serial, "timelineStartSample": c * 88200, "lengthSamples": 44100}
            if c % 4 == 0:
                clip.update(kind="audio", filePath=wav, lengthSamples=4410)
            else:
                clip["kind"] = "midi"
                count = notes_left // midi_left
                midi_left -= 1
                notes_left -= count
                clip["notes"] = []
                for n in range(count):
                    serial += 1
                    clip["notes"].append({"id": "note-%d" % serial, "start": n * 1000, "length": 900,
                                          "pitch": 36 + n % 48, "velocity": 64 + n % 64})
            clips.append(clip)
        tracks.append({"id": "track-%d" % t, "name": "Track %d" % t, "gain": 0.8,
                       "inserts": [{"id": "ins-a%d" % t, "type": "gain", "params": {"gainDb": -3.0}},
                                   {"id": "ins-b%d" % t, "type": "eq", "params": {}}],
                       "sends": [{"busId": "bus-1", "gain": 0.5}], "clips": clips})
    return {"schemaVersion": 24, "buses": [{"id": "bus-1", "name": "Reverb"}], "tracks": tracks}


def write_large_project(tmp, binary, env=None):
    """The document of make_document (its audio clips a short sine) loaded
    into `binary` and saved by it, so the file is the engine's own text
    (about 20 MB): returns the saved file's path and the sine's."""
    tone = os.path.join(tmp, "tone.wav")
    write_wav(tone, RATE, [sine(440.0, RATE, 4410)], False)
    generated = os.path.join(tmp, "generated.qnl")
    with open(generated, "w") as f:
        json.dump(make_document(tone), f)
    project = os.path.join(tmp, "big.qnl")
    with start_engine(binary, env=env) as first:
        first.result("session.load", {"path": generated}, timeout=SLOW)
        first.result("session.save", {"path": project}, timeout=SLOW)
    return project, tone


def summary(samples):
    """Median, 10th and 90th percentile."""
    ordered = sorted(samples)
    pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))]
    return statistics.median(ordered), pick(0.1), pick(0.9)


def print_tables(results):
    """One table per measure: each engine's median, p10, p90 and median against the first engine's."""
    for key in results[0][1]:
        print("\n| %s | median | p10 | p90 | median / first |" % key)
        print("|---|---|---|---|---|")
        base = statistics.median(results[0][1][key])
        for binary, values in results:
            median, p10, p90 = summary(values[key])
            print("| %s | %.2f | %.2f | %.2f | %.3f |" % (binary, median, p10, p90, median / base if base else 0.0))
