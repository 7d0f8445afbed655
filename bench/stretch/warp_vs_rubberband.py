#!/usr/bin/env python3
"""Warp throughput of the clip-stretch kernel beside the rubberband program
(Debian package rubberband-cli) on the same file and factor.

Generates a stereo 32-bit float WAV (two tones with vibrato and quiet noise),
then for several interleaved rounds stretches it by the factor with
stretch_bench (warp) and with rubberband (its default engine and --fine).
Reports per tool the median wall time and CPU time of the whole program
(file in, stretch, file out), the throughput in seconds of audio per CPU
second, and each tool's median CPU time relative to ours.

Usage: warp_vs_rubberband.py --bench build-release/bench/stretch/stretch_bench
                             [--seconds 60] [--ratio 1.5] [--rounds 7]
"""

import argparse
import math
import os
import random
import resource
import statistics
import struct
import subprocess
import tempfile
import time

RATE = 44100


def write_signal(path, seconds):
    frames = int(seconds * RATE)
    rng = random.Random(7)
    data = bytearray()
    for n in range(frames):
        t = n / RATE
        vibrato = 3.0 * math.sin(2 * math.pi * 5.0 * t)
        left = 0.3 * math.sin(2 * math.pi * (220.0 * t + vibrato / (2 * math.pi * 5.0))) + 0.02 * rng.uniform(-1, 1)
        right = 0.3 * math.sin(2 * math.pi * 331.0 * t) + 0.2 * math.sin(2 * math.pi * 1240.0 * t)
        data += struct.pack("<ff", left, right)
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 3, 2, RATE, RATE * 8, 8, 32)
    header += b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(header + data)


def timed(cmd):
    """(wall seconds, CPU seconds of the child, its standard output)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, out.decode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--ratio", type=float, default=1.5)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="qnl-stretch-") as work:
        source = os.path.join(work, "in.wav")
        write_signal(source, args.seconds)
        tools = {
            "quenlar warp": [args.bench, source, os.path.join(work, "q.wav"), str(args.ratio), "warp"],
            "rubberband (default)": ["rubberband", "-q", "-t", str(args.ratio), source, os.path.join(work, "r2.wav")],
            "rubberband --fine": ["rubberband", "-q", "--fine", "-t", str(args.ratio), source,
                                  os.path.join(work, "r3.wav")],
        }
        walls = {name: [] for name in tools}
        cpus = {name: [] for name in tools}
        kernel = []
        for _ in range(args.rounds):
            for name, cmd in tools.items():
                wall, cpu, out = timed(cmd)
                walls[name].append(wall)
                cpus[name].append(cpu)
                if name == "quenlar warp":
                    kernel.append(float(out.strip()))

        ours = statistics.median(cpus["quenlar warp"])
        print("%.0f s stereo float WAV at %d Hz, factor %g, %d rounds, medians"
              % (args.seconds, RATE, args.ratio, args.rounds))
        print("| tool | wall s | CPU s | audio s per CPU s | CPU vs quenlar warp |")
        print("|---|---|---|---|---|")
        for name in tools:
            cpu = statistics.median(cpus[name])
            print("| %s | %.3f | %.3f | %.1f | %.2fx |" % (name, statistics.median(walls[name]), cpu,
                                                         args.seconds / cpu, cpu / ours))
        print("quenlar warp kernel alone (no file I/O): median %.3f s" % statistics.median(kernel))


if __name__ == "__main__":
    main()
