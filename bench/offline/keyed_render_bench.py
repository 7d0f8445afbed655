#!/usr/bin/env python3
"""Renders of a session with a side-chain key: a muted "kick" (bursts) whose
key is held back by its 3,000-sample latency insert, keying a compressor on a
"bass", beside six plain tracks (a noise clip through an eq and a compressor
each). Times a 10 s "render.offline" from 0 and from inside the song, and a
"render.exportStems" of the same 10 s from inside the song, each build's
engine in turn within one round; medians of --runs: the wall time of the
request and the CPU time the engine process spent on it (all its threads).
Give two builds to compare them (the ratios are of the second to the first).

Usage: bench/offline/keyed_render_bench.py [--build build [--build other]] [--runs 9]"""

import argparse
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))

RATE = 44100
SONG = 30 * RATE
LENGTH = 10 * RATE
MID = 10 * RATE
PLAIN = 6


def cpu_seconds(pid):
    """User and system time of a process, all its threads."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def session_file(home):
    from audio_fixtures import audio_clip, write_wav
    rng = random.Random(1)
    noise = os.path.join(home, "noise.wav")
    write_wav(noise, RATE, [[rng.uniform(-0.3, 0.3) for _ in range(SONG)]], float32=True)
    bursts = os.path.join(home, "bursts.wav")
    write_wav(bursts, RATE, [[rng.uniform(-0.9, 0.9) if i % (RATE // 2) < RATE // 10 else 0.0
                              for i in range(SONG)]], float32=True)
    tracks = [{"id": "t%d" % i, "clips": [audio_clip("c%d" % i, noise, 0, SONG)],
               "inserts": [{"id": "eq%d" % i, "type": "eq"}, {"id": "cp%d" % i, "type": "compressor"}]}
              for i in range(PLAIN)]
    tracks.append({"id": "kick", "mute": True, "clips": [audio_clip("ck", bursts, 0, SONG)],
                   "inserts": [{"id": "kl", "type": "latency", "params": {"samples": 3000}}]})
    tracks.append({"id": "bass", "clips": [audio_clip("cb", noise, 0, SONG)],
                   "inserts": [{"id": "kc", "type": "compressor", "keySource": "kick",
                                "params": {"thresholdDb": -30.0, "ratio": 8.0, "releaseMs": 40.0}}]})
    path = os.path.join(home, "keyed.qnl")
    with open(path, "w") as f:
        json.dump({"schemaVersion": 24, "sampleRate": RATE, "tracks": tracks}, f)
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", action="append")
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    builds = [os.path.abspath(b) for b in (args.build or [os.path.join(HERE, "..", "..", "build")])]
    from quenlar_client import Engine

    with tempfile.TemporaryDirectory(prefix="qnl-keyed-bench-") as home:
        path = session_file(home)
        out = os.path.join(home, "out.wav")
        stems = os.path.join(home, "stems")
        jobs = {
            "render.offline 10 s from 0": ("render.offline", {"outPath": out, "startSample": 0,
                                                               "lengthSamples": LENGTH}),
            "render.offline 10 s from 10 s": ("render.offline", {"outPath": out, "startSample": MID,
                                                                  "lengthSamples": LENGTH}),
            "render.exportStems 10 s from 10 s": ("render.exportStems", {
                "outDir": stems, "startSample": MID, "lengthSamples": LENGTH, "bitDepth": 24}),
        }
        times = {(b, j): ([], []) for b in builds for j in jobs}
        engines = {}
        try:
            for b in builds:
                env = {"HOME": home, "QUENLAR_CACHE_DIR": os.path.join(home, "cache")}
                os.environ["QUENLAR_ENGINE"] = os.path.join(b, "engine", "quenlar-engine")
                e = Engine(env=env)
                e.__enter__()
                engines[b] = e
                e.result("session.load", {"path": path})
            for _ in range(args.runs):
                for name, (method, params) in jobs.items():
                    for b in builds:
                        e = engines[b]
                        shutil.rmtree(stems, True)
                        c0, t0 = cpu_seconds(e.proc.pid), time.perf_counter()
                        e.result(method, params, timeout=600)
                        times[(b, name)][0].append(time.perf_counter() - t0)
                        times[(b, name)][1].append(cpu_seconds(e.proc.pid) - c0)
        finally:
            for e in engines.values():
                e.__exit__(None, None, None)
        print("%-36s %s" % ("job", "  ".join("%-22s" % os.path.basename(os.path.dirname(b)) for b in builds)))
        for name in jobs:
            cells = []
            for b in builds:
                wall, cpu = (statistics.median(v) for v in times[(b, name)])
                cells.append("%6.3f s wall %6.3f s cpu" % (wall, cpu))
            line = "%-36s %s" % (name, "  ".join(cells))
            if len(builds) > 1:
                w0, c0 = (statistics.median(v) for v in times[(builds[0], name)])
                w1, c1 = (statistics.median(v) for v in times[(builds[-1], name)])
                line += "   ratio wall %.3f cpu %.3f" % (w1 / w0, c1 / c0)
            print(line)


if __name__ == "__main__":
    main()
