#!/usr/bin/env python3
"""Offline render of 32 stereo tracks x 60 s (44.1 kHz float files, no inserts)
by the engine ("render.offline" to a float WAV), beside `sox -m` and `ecasound`
mixing the same files to a float file, and the plain summing loop over the same
data in memory (the floor). Then the same session with an eq and a compressor
on every track, over 1..all mix threads. One run, medians, ratios.

Usage: bench/offline/offline_render_bench.py [--build build] [--runs 5]
Needs a release build (RelWithDebInfo), sox and ecasound (Debian packages)."""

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

TRACKS = 32
SECONDS = 60
RATE = 44100


def timed(fn, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def make_files(directory, tracks=TRACKS, seconds=SECONDS):
    """One stereo float WAV of a sine per track, each at its own pitch."""
    paths = []
    for t in range(tracks):
        path = os.path.join(directory, "track%02d.wav" % t)
        subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "32", "-e", "floating-point", path,
                        "synth", str(seconds), "sine", str(200 + 10 * t), "vol", "0.1"], check=True)
        paths.append(path)
    return paths


def write_project(path, files, effects):
    frames = SECONDS * RATE
    tracks = []
    for t, f in enumerate(files):
        track = {"id": "t%d" % t, "gain": 1.0 / TRACKS, "clips": [
            {"id": "c%d" % t, "kind": "audio", "filePath": f, "timelineStartSample": 0, "sourceOffsetSamples": 0,
             "lengthSamples": frames}]}
        if effects:
            track["inserts"] = [{"id": "eq%d" % t, "type": "eq"}, {"id": "comp%d" % t, "type": "compressor"}]
        tracks.append(track)
    with open(path, "w") as fp:
        json.dump({"schemaVersion": 24, "sampleRate": RATE, "tracks": tracks}, fp)


def engine_render(engine_path, project, out, threads, runs, cache):
    from quenlar_client import Engine
    os.environ["QUENLAR_ENGINE"] = engine_path
    env = {"QUENLAR_CACHE_DIR": cache, "QUENLAR_MIX_THREADS": str(threads),
           "QUENLAR_STREAM_THRESHOLD_MB": "1024"}
    with Engine(env=env) as e:
        e.result("session.load", {"path": project}, timeout=600)
        params = {"outPath": out, "startSample": 0, "lengthSamples": SECONDS * RATE}
        return timed(lambda: e.result("render.offline", params, timeout=600), runs)


def mix_bench(binary):
    out = subprocess.run([binary, "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true",
                          "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
    results = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            results[b["run_name"]] = b["real_time"] / 1000.0  # ms -> s
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    engine_path = os.path.abspath(os.path.join(args.build, "engine", "quenlar-engine"))
    bench_path = os.path.abspath(os.path.join(args.build, "bench", "offline", "offline_mix_bench"))
    cores = os.cpu_count() or 1

    work = tempfile.mkdtemp(prefix="qnl-offline-bench-")
    try:
        files = make_files(work)
        plain = os.path.join(work, "plain.qnl")
        fx = os.path.join(work, "fx.qnl")
        write_project(plain, files, False)
        write_project(fx, files, True)
        out = os.path.join(work, "out.wav")
        cache = os.path.join(work, "cache")

        rows = []
        engine_1 = engine_render(engine_path, plain, out, 1, args.runs, cache)
        engine_all = engine_render(engine_path, plain, out, cores, args.runs, cache)
        sox = timed(lambda: subprocess.run(["sox", "-m"] + files + ["-e", "floating-point", "-b", "32", out],
                                           check=True), args.runs)
        eca_cmd = ["ecasound", "-q", "-z:mixmode,sum", "-f:f32_le,2,%d" % RATE]
        for t, f in enumerate(files):
            eca_cmd += ["-a:%d" % (t + 1), "-i", f]
        eca_cmd += ["-a:all", "-o", out]
        eca = timed(lambda: subprocess.run(eca_cmd, check=True, stdout=subprocess.DEVNULL), args.runs)
        mem = mix_bench(bench_path)
        floor = mem.get("PlainSumFloor/real_time")

        faster_peer = min(sox, eca)
        print("\n32 stereo tracks x 60 s, 44.1 kHz, float WAV out (median of %d runs)" % args.runs)
        print("| mixer | seconds | x realtime | engine (1 thread) is faster by |")
        print("|---|---|---|---|")
        for name, t in (("engine render.offline, 1 mix thread", engine_1),
                        ("engine render.offline, %d mix threads" % cores, engine_all),
                        ("sox -m", sox), ("ecasound", eca),
                        ("plain summing loop, in memory (floor)", floor),
                        ("offline mixer, in memory, 1 thread", mem.get("OfflineMix/threads:1/effects:0/real_time"))):
            if t is None:
                continue
            print("| %s | %.3f | %.0f | %.2fx |" % (name, t, SECONDS / t, t / engine_1))
        print("engine vs faster peer: %.2fx" % (faster_peer / engine_1))

        print("\nSame session, eq + compressor on every track")
        print("| mix threads | engine render.offline s | speed-up | mixer in memory s | speed-up |")
        print("|---|---|---|---|---|")
        counts = sorted({1, 2, 4, 8, cores} & set(range(1, cores + 1)))
        base_e = base_m = None
        for n in counts:
            te = engine_render(engine_path, fx, out, n, args.runs, cache)
            tm = mem.get("OfflineMix/threads:%d/effects:1/real_time" % n)
            base_e = base_e or te
            base_m = base_m or tm
            print("| %d | %.3f | %.2fx | %s | %s |" % (n, te, base_e / te, "%.3f" % tm if tm else "-",
                                                       "%.2fx" % (base_m / tm) if tm else "-"))
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
