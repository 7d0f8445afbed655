#!/usr/bin/env python3
"""First import of long compressed files through the real engine, beside ffmpeg's and sox's full
decode of the same file, and the probe of ten unseen 3-minute files beside soxi (Ogg) and
ffprobe (MP3, which Debian's sox does not read).

The material is music-like (plucked notes with harmonics and decays, chords, noise hits,
a pink-noise bed), 44.1 kHz stereo, encoded as Ogg Vorbis at quality 4 (ffmpeg's libvorbis
-q:a 4, oggenc -q4's setting) and MP3 at 192 kbit/s (lame -b 192). The engine runs at 44.1 kHz
so nothing is resampled, as with the peers.

- import: "session.probeAudioFiles" of the file, then "session.addClip" (a playable clip): the
  time from the probe's request to the clip's answer. Each round a fresh copy of the file (new
  name and inode: no verdict, no asset cache file of an earlier round counts), then
  "session.clear".
- peers: `ffmpeg -i f -f f32le /dev/null` and `sox f -t f32 /dev/null` (Ogg only).
- probe: one "session.probeAudioFiles" of ten fresh copies, against soxi (Ogg) or ffprobe (MP3)
  run once per file, one after the other.
Runs take turns; medians of --runs rounds (at least 5) and their ratios.

Usage: bench/assets/first_import_bench.py [--build build-release] [--runs 5] [--minutes 10]
Needs a Release build, sox, lame and ffmpeg (Debian packages)."""

import argparse
import math
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))

RATE = 44100
PHRASE_SECONDS = 8


def seconds_of(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def write_phrase(path, seed):
    """An 8-second stereo phrase of plucked notes, chords and noise hits as a 16-bit WAV."""
    rng = random.Random(seed)
    frames = RATE * PHRASE_SECONDS
    left = [0.0] * frames
    right = [0.0] * frames
    scale = [0, 2, 3, 5, 7, 8, 10, 12]
    t = 0
    while t < frames:
        length = rng.choice([RATE // 4, RATE // 2, RATE // 8])
        notes = [220.0 * 2 ** ((rng.choice(scale) + 12 * rng.randrange(2)) / 12) for _ in range(rng.randrange(1, 4))]
        pan = rng.random()
        for f0 in notes:
            decay = rng.uniform(2.0, 8.0)
            for n in range(min(length * 2, frames - t)):
                x = n / RATE
                env = math.exp(-decay * x) * 0.12
                v = env * (math.sin(2 * math.pi * f0 * x) + 0.5 * math.sin(4 * math.pi * f0 * x) +
                           0.25 * math.sin(6 * math.pi * f0 * x + 0.3))
                left[t + n] += v * (1 - pan)
                right[t + n] += v * pan
        if rng.random() < 0.5:  # a noise hit
            for n in range(min(RATE // 10, frames - t)):
                v = rng.uniform(-1, 1) * 0.3 * math.exp(-40 * n / RATE)
                left[t + n] += v
                right[t + n] += v
        t += length
    data = struct.pack("<%dh" % (2 * frames),
                       *(int(max(-1.0, min(1.0, s)) * 32767) for pair in zip(left, right) for s in pair))
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 2, RATE, RATE * 4, 4, 16) + b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(header + data)


def make_music(work, name, seconds):
    """A WAV of `seconds` seconds: phrases repeated over a pink-noise bed."""
    phrase = os.path.join(work, "phrase-%s.wav" % name)
    write_phrase(phrase, seconds)
    looped = os.path.join(work, "looped-%s.wav" % name)
    subprocess.run(["sox", phrase, looped, "repeat", str(math.ceil(seconds / PHRASE_SECONDS)), "trim", "0",
                    str(seconds)], check=True)
    bed = os.path.join(work, "bed-%s.wav" % name)
    subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "16", bed, "synth", str(seconds), "pinknoise",
                    "vol", "0.05"], check=True)
    music = os.path.join(work, "music-%s.wav" % name)
    subprocess.run(["sox", "-m", looped, bed, music], check=True)
    return music


def encode(wav, base):
    ogg, mp3 = base + ".ogg", base + ".mp3"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav, "-c:a", "libvorbis", "-q:a", "4",
                    ogg], check=True)
    subprocess.run(["lame", "--quiet", "-b", "192", wav, mp3], check=True)
    return {"Ogg Vorbis": ogg, "MP3": mp3}


class Copies:
    def __init__(self, work):
        self.work, self.n = work, 0

    def __call__(self, source):
        self.n += 1
        path = os.path.join(self.work, "fresh-%d%s" % (self.n, os.path.splitext(source)[1]))
        shutil.copyfile(source, path)
        return path


def quiet(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build-release")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--minutes", type=float, default=10)
    args = parser.parse_args()
    os.environ["QUENLAR_ENGINE"] = os.path.abspath(os.path.join(args.build, "engine", "quenlar-engine"))
    from quenlar_client import Engine

    work = tempfile.mkdtemp(prefix="qnl-first-import-")
    try:
        long_files = encode(make_music(work, "long", int(args.minutes * 60)), os.path.join(work, "long"))
        short_files = encode(make_music(work, "short", 180), os.path.join(work, "short"))
        fresh = Copies(work)
        imports = {kind: {"engine": [], "ffmpeg": [], "sox": []} for kind in long_files}
        probes = {kind: {"engine": [], "peer": []} for kind in short_files}
        with Engine(env={"QUENLAR_CACHE_DIR": os.path.join(work, "cache")}) as e:
            e.result("session.setSampleRate", {"rate": RATE})
            # The checker server is started by the first file the engine sees.
            e.result("session.probeAudioFiles", {"filePaths": [fresh(short_files["Ogg Vorbis"])]})
            for _ in range(args.runs):
                for kind, source in long_files.items():
                    path = fresh(source)

                    def engine_import():
                        (entry,) = e.result("session.probeAudioFiles", {"filePaths": [path]}, timeout=600)["files"]
                        assert "error" not in entry, entry
                        track = e.result("session.addTrack")["trackId"]
                        e.result("session.addClip", {"trackId": track, "filePath": path, "timelineStartSample": 0},
                                 timeout=600)
                    imports[kind]["engine"].append(seconds_of(engine_import))
                    e.result("session.clear")
                    os.remove(path)
                    imports[kind]["ffmpeg"].append(seconds_of(lambda: quiet(
                        ["ffmpeg", "-nostdin", "-loglevel", "error", "-i", source, "-f", "f32le", "-y", "/dev/null"])))
                    if kind == "Ogg Vorbis":
                        imports[kind]["sox"].append(seconds_of(lambda: quiet(["sox", source, "-t", "f32", "/dev/null"])))
                for kind, source in short_files.items():
                    paths = [fresh(source) for _ in range(10)]
                    probes[kind]["engine"].append(seconds_of(lambda: e.result(
                        "session.probeAudioFiles", {"filePaths": paths}, timeout=600)))
                    peer = (["soxi"] if kind == "Ogg Vorbis" else
                            ["ffprobe", "-loglevel", "error", "-show_streams"])
                    probes[kind]["peer"].append(seconds_of(lambda: [quiet(peer + [p]) for p in paths]))
                    for p in paths:
                        os.remove(p)
        med = statistics.median
        print("First import (probe + addClip) of a %g-minute file, 44.1 kHz stereo, medians of %d runs"
              % (args.minutes, args.runs))
        print("| file | engine (s) | ffmpeg (s) | sox (s) | engine / ffmpeg | engine / sox |")
        print("|---|---|---|---|---|---|")
        for kind, t in imports.items():
            sox = "%.3f" % med(t["sox"]) if t["sox"] else "-"
            sox_ratio = "%.2f" % (med(t["engine"]) / med(t["sox"])) if t["sox"] else "-"
            print("| %s | %.3f | %.3f | %s | %.2f | %s |" % (kind, med(t["engine"]), med(t["ffmpeg"]), sox,
                                                          med(t["engine"]) / med(t["ffmpeg"]), sox_ratio))
        print()
        print("Probe of ten unseen 3-minute files, medians of %d runs" % args.runs)
        print("| files | engine (s) | peer | peer (s) | engine / peer |")
        print("|---|---|---|---|---|")
        for kind, t in probes.items():
            print("| %s | %.3f | %s | %.3f | %.2f |" % (kind, med(t["engine"]), "soxi" if kind == "Ogg Vorbis"
                                                      else "ffprobe", med(t["peer"]),
                                                      med(t["engine"]) / med(t["peer"])))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
