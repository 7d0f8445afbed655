#!/usr/bin/env python3
"""Stem export of N stereo tracks x 30 s (44.1 kHz float files, a fader gain
per track, no inserts) to 24-bit dithered WAV files by the engine
("render.exportStems"), beside sox and ffmpeg writing the same stems: each
stem as the one track scaled by its gain, and (sox -m, up to 16 stems) as the
mix of all tracks with every other one at volume 0, which is the work a naive
solo render does. N is 8, 16 and 64 by default; a last table shows the cost
per stem against the stem count. Then a track freeze ("session.freezeTrack"
and its undo) beside sox writing the same float file. Each round interleaves
the engine and its peers in one run; medians, ratios.

Usage: bench/offline/stem_export_bench.py [--build build] [--runs 5] [--stems 8,16,64] [--seconds 30]
Needs a release build (RelWithDebInfo), sox and ffmpeg (Debian packages)."""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from offline_render_bench import RATE, make_files  # noqa: E402

SOX_MIX_LIMIT = 16  # sox -m mixes every track per stem: quadratic, left out beyond this


def gain_of(t, tracks):
    return 0.5 + t / (4 * tracks)


def write_project(path, files, seconds):
    frames = seconds * RATE
    count = len(files)
    tracks = [{"id": "t%d" % t, "name": "Track %d" % t, "gain": gain_of(t, count), "clips": [
        {"id": "c%d" % t, "kind": "audio", "filePath": f, "timelineStartSample": 0, "sourceOffsetSamples": 0,
         "lengthSamples": frames}]} for t, f in enumerate(files)]
    with open(path, "w") as fp:
        json.dump({"schemaVersion": 24, "sampleRate": RATE, "tracks": tracks}, fp)


def peers_for(files, out):
    """The peer writers of the stems of `files`, by name."""
    count = len(files)

    def stem_path(t):
        return os.path.join(out, "%02d.wav" % (t + 1))

    def sox_alone():
        for t, f in enumerate(files):
            subprocess.run(["sox", "-v", str(gain_of(t, count)), f, "-b", "24", stem_path(t)], check=True)

    def sox_mix():
        for t in range(count):
            cmd = ["sox", "-m"]
            for u, f in enumerate(files):
                cmd += ["-v", str(gain_of(u, count) if u == t else 0), f]
            subprocess.run(cmd + ["-b", "24", stem_path(t)], check=True)

    def ffmpeg_alone():
        for t, f in enumerate(files):
            subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", f, "-af", "volume=%g" % gain_of(t, count),
                            "-c:a", "pcm_s24le", stem_path(t)], check=True)

    peers = [("sox, track alone", sox_alone), ("ffmpeg, track alone", ffmpeg_alone)]
    if count <= SOX_MIX_LIMIT:
        peers.insert(1, ("sox -m, others at 0", sox_mix))
    return peers


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def bench_stems(Engine, env, files, work, seconds, runs):
    """Medians of the engine's stem export and of its peers, by name ("engine" for the engine)."""
    count = len(files)
    project = os.path.join(work, "stems%d.qnl" % count)
    write_project(project, files, seconds)
    out = os.path.join(work, "out%d" % count)
    os.makedirs(out)
    peers = peers_for(files, out)
    times = {name: [] for name in ["engine"] + [name for name, _ in peers]}
    with Engine(env=env) as e:
        e.result("session.load", {"path": project}, timeout=600)
        for _ in range(runs):
            # Rounds interleave the engine and its peers, so load from others falls on both.
            times["engine"].append(timed(lambda: e.result("render.exportStems", {"outDir": out, "bitDepth": 24},
                                                          timeout=1200)))
            for name, fn in peers:
                times[name].append(timed(fn))
    shutil.rmtree(out, True)
    return {name: statistics.median(v) for name, v in times.items()}


def bench_freeze(Engine, env, files, work, seconds, runs):
    project = os.path.join(work, "freeze.qnl")
    write_project(project, files, seconds)
    frozen = os.path.join(work, "frozen")
    engine, sox = [], []
    with Engine(env=env) as e:
        e.result("session.load", {"path": project}, timeout=600)
        for _ in range(runs):
            engine.append(timed(lambda: e.result("session.freezeTrack", {"trackId": "t0", "outDir": frozen},
                                                 timeout=600)))
            e.result("edit.undo")
            sox.append(timed(lambda: subprocess.run(["sox", files[0], "-e", "floating-point", "-b", "32",
                                                     os.path.join(work, "frozen-sox.wav")], check=True)))
    return statistics.median(engine), statistics.median(sox)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--stems", default="8,16,64", help="stem counts, comma-separated")
    parser.add_argument("--seconds", type=int, default=30)
    args = parser.parse_args()
    counts = [int(c) for c in args.stems.split(",")]
    os.environ["QUENLAR_ENGINE"] = os.path.abspath(os.path.join(args.build, "engine", "quenlar-engine"))
    from quenlar_client import Engine

    work = tempfile.mkdtemp(prefix="qnl-stem-bench-")
    try:
        files = make_files(work, max(counts), args.seconds)
        env = {"QUENLAR_CACHE_DIR": os.path.join(work, "cache"), "QUENLAR_STREAM_THRESHOLD_MB": "1024"}
        results = {}
        for count in counts:
            med = bench_stems(Engine, env, files[:count], work, args.seconds, args.runs)
            results[count] = med
            print("\n%d stereo tracks x %d s, 44.1 kHz: %d stems, 24-bit dithered WAV (median of %d runs)"
                  % (count, args.seconds, count, args.runs))
            print("| writer | seconds | peer time / engine time |")
            print("|---|---|---|")
            print("| engine render.exportStems | %.3f | 1.00 |" % med["engine"])
            for name, value in med.items():
                if name != "engine":
                    print("| %s | %.3f | %.2f |" % (name, value, value / med["engine"]))
            sys.stdout.flush()

        first = counts[0]
        per_stem = results[first]["engine"] / first
        print("\nCost per stem against the stem count (engine; sox, track alone)")
        print("| stems | engine s | engine s per stem | per stem / per stem at %d | sox s per stem |" % first)
        print("|---|---|---|---|---|")
        for count in counts:
            med = results[count]
            print("| %d | %.3f | %.4f | %.2f | %.4f |" % (count, med["engine"], med["engine"] / count,
                                                         med["engine"] / count / per_stem,
                                                         med["sox, track alone"] / count))

        freeze, sox = bench_freeze(Engine, env, files[:first], work, args.seconds, args.runs)
        print("\nFreeze of one %d s track to a float WAV" % args.seconds)
        print("| writer | seconds | peer time / engine time |")
        print("|---|---|---|")
        print("| engine session.freezeTrack | %.3f | 1.00 |" % freeze)
        print("| sox, float copy of the clip | %.3f | %.2f |" % (sox, sox / freeze))
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
