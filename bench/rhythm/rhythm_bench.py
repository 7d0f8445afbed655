#!/usr/bin/env python3
"""Transient and tempo detection of a 10-minute file: the engine's
session.detectTransients and session.detectTempo beside aubioonset and
`aubio tempo` (Debian aubio-tools) on the same file, in one run, rounds
interleaved. Prints medians, ratios and the onsets of both side by side.

    python3 bench/rhythm/rhythm_bench.py [--rounds 5] [--engine build/engine/quenlar-engine]
"""

import argparse
import bisect
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))

from quenlar_client import Engine  # noqa: E402

RATE = 44100
MINUTES = 10


def write_click_file(path):
    """Stereo 32-bit float: a click every 0.5 s (120 bpm), louder on the beat of a
    bar, over quiet noise from a fixed generator. One bar is built and repeated."""
    bar = RATE * 2
    seed = 12345
    left = []
    for n in range(bar):
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        noise = (seed / 0x7FFFFFFF - 0.5) * 0.01
        beat, phase = divmod(n, RATE // 2)
        click = 0.0
        if phase < 441:
            click = (0.8 if beat == 0 else 0.5) * (1 - phase / 441) * (1 if (phase // 20) % 2 == 0 else -1)
        left.append(click + noise)
    frames = bar * (MINUTES * 60 // 2)
    data = struct.pack("<%df" % (2 * bar), *[v for s in left for v in (s, s)]) * (frames // bar)
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 3, 2, RATE, RATE * 8, 8, 32)
    header += b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(header)
        f.write(data)


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--engine", default=None)
    args = parser.parse_args()
    if args.engine:
        os.environ["QUENLAR_ENGINE"] = args.engine

    work = tempfile.mkdtemp(prefix="qnl-rhythm-bench-")
    path = os.path.join(work, "clicks.wav")
    write_click_file(path)
    times = {k: [] for k in ("engine load", "engine transients", "engine tempo", "aubioonset", "aubio tempo")}
    with Engine(env={"QUENLAR_CACHE_DIR": os.path.join(work, "cache")}) as e:
        track = e.result("session.addTrack")["trackId"]
        for _ in range(args.rounds):
            e.result("session.clear")
            track = e.result("session.addTrack")["trackId"]
            t, res = timed(lambda: e.result("session.addClip", {"trackId": track, "filePath": path,
                                                                 "timelineStartSample": 0}))
            clip = res["clipId"]
            times["engine load"].append(t)
            t, transients = timed(lambda: e.result("session.detectTransients", {"clipId": clip}))
            times["engine transients"].append(t)
            t, tempo = timed(lambda: e.result("session.detectTempo", {"clipId": clip}))
            times["engine tempo"].append(t)
            t, aubio_onsets = timed(lambda: run("aubioonset", path))
            times["aubioonset"].append(t)
            t, aubio_tempo = timed(lambda: run("aubio", "tempo", path))
            times["aubio tempo"].append(t)

    med = {k: statistics.median(v) for k, v in times.items()}
    print("file: %d min, %d Hz stereo float, clicks at 120 bpm; %d rounds" % (MINUTES, RATE, args.rounds))
    print("%-20s %10s" % ("step", "median s"))
    for k, v in med.items():
        print("%-20s %10.4f" % (k, v))
    print("aubioonset / engine transients: %.1fx" % (med["aubioonset"] / med["engine transients"]))
    print("aubioonset / (engine load + transients): %.1fx"
          % (med["aubioonset"] / (med["engine load"] + med["engine transients"])))
    print("aubio tempo / engine tempo: %.1fx" % (med["aubio tempo"] / med["engine tempo"]))

    ours = [p / RATE for p in transients["transients"]]
    theirs = [float(x) for x in aubio_onsets.split()]
    print("tempo: engine %.1f bpm (%d onsets), aubio %s" % (tempo["bpm"], tempo["onsets"],
                                                             aubio_tempo.strip()))
    def nearest(t):
        i = bisect.bisect_left(theirs, t)
        return min(abs(t - a) for a in theirs[max(0, i - 1):i + 1]) if theirs else float("inf")
    near = sum(1 for t in ours if nearest(t) <= 0.05)
    print("onsets: engine %d, aubio %d; engine onsets within 50 ms of an aubio onset: %d" % (
        len(ours), len(theirs), near))
    print("first onsets side by side (s):")
    print("%10s %10s" % ("engine", "aubio"))
    for i in range(12):
        a = "%.4f" % ours[i] if i < len(ours) else ""
        b = "%.4f" % theirs[i] if i < len(theirs) else ""
        print("%10s %10s" % (a, b))


if __name__ == "__main__":
    main()
