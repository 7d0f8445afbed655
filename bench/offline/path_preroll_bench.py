#!/usr/bin/env python3
"""One latent track must not make every job pre-roll the whole session: a 1 s
"render.offline" at 0:30 of eight ordinary tracks (a noise clip through an eq
and a compressor each) against the same render with a ninth track whose path
is very latent: through the test delay plugin that reports 46 s of latency
(sandboxed, as by default), or through a chain of 32 built-in latency inserts
(5.9 s). Each path runs before the start by its own latency, so the latent
track costs what its own path needs; the ratios latent / plain should stay
within about 1.5. Medians of --runs: the wall time of the request, and the
CPU time the engine process spent on it (all its threads; a sandboxed
plugin's host is another process), which a busy machine disturbs less.

Usage: bench/offline/path_preroll_bench.py [--build build] [--runs 11]
(--build names a build folder: run it against another checkout's build to
compare; that build needs the test plugins, QuenlarTestLongDelay among them.)"""

import argparse
import json
import os
import random
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))

RATE = 44100
SONG = 60 * RATE
AT = 30 * RATE
RENDER = RATE
TRACKS = 8


def cpu_seconds(pid):
    """User and system time of a process, all its threads."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def medians(fn, pid, runs):
    """(wall, engine CPU) medians of `runs` calls of fn."""
    wall, cpu = [], []
    for _ in range(runs):
        c0, t0 = cpu_seconds(pid), time.perf_counter()
        fn()
        wall.append(time.perf_counter() - t0)
        cpu.append(cpu_seconds(pid) - c0)
    return statistics.median(wall), statistics.median(cpu)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--runs", type=int, default=11)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    os.environ["QUENLAR_ENGINE"] = os.path.join(build, "engine", "quenlar-engine")
    os.environ["QUENLAR_PLUGIN_HOST"] = os.path.join(build, "engine", "quenlar-plugin-host")
    os.environ["QUENLAR_TEST_PLUGIN_DIR"] = os.path.join(build, "test_plugins")
    os.environ["QUENLAR_MAKE_TEST_PLUGIN_DB"] = os.path.join(build, "tests", "plugins", "make_test_plugin_db")
    from audio_fixtures import audio_clip, write_wav
    from quenlar_client import Engine
    from test_plugins import LONG_DELAY, install, make_database

    with tempfile.TemporaryDirectory(prefix="qnl-preroll-bench-") as home:
        db = os.path.join(home, "plugins.json")
        plugin = "plugin:" + make_database(db, install(home, [LONG_DELAY]))[LONG_DELAY]["identifier"]
        rng = random.Random(1)
        noise = os.path.join(home, "noise.wav")
        write_wav(noise, RATE, [[rng.uniform(-0.3, 0.3) for _ in range(SONG)]], float32=True)
        out = os.path.join(home, "render.wav")
        env = {"HOME": home, "QUENLAR_PLUGIN_DB": db, "QUENLAR_CACHE_DIR": os.path.join(home, "cache")}

        def session(latent):
            tracks = [{"id": "t%d" % i, "clips": [audio_clip("c%d" % i, noise, 0, SONG)],
                       "inserts": [{"id": "eq%d" % i, "type": "eq"}, {"id": "cp%d" % i, "type": "compressor"}]}
                      for i in range(TRACKS)]
            if latent is not None:
                tracks.append({"id": "far", "clips": [audio_clip("cf", noise, 0, SONG)], "inserts": latent})
            path = os.path.join(home, "bench.qnl")
            with open(path, "w") as f:
                json.dump({"schemaVersion": 24, "sampleRate": RATE, "tracks": tracks}, f)
            return path

        cases = [("no latent track", None),
                 ("test plugin, 46 s", [{"id": "d", "type": plugin}]),
                 ("built-in chain, 5.9 s", [{"id": "l%d" % i, "type": "latency", "params": {"samples": 8192}}
                                            for i in range(32)])]
        with Engine(env=env) as e:
            plain = None
            for name, latent in cases:
                e.result("session.load", {"path": session(latent)}, timeout=120)
                wall, cpu = medians(lambda: e.result("render.offline", {"outPath": out, "startSample": AT,
                                                                        "lengthSamples": RENDER}, timeout=3600),
                                    e.proc.pid, args.runs)
                plain = plain or (wall, cpu)
                print("1 s at 0:30, %-22s wall %8.1f ms (x%5.2f)   engine CPU %8.1f ms (x%5.2f)"
                      % (name, wall * 1e3, wall / plain[0], cpu * 1e3, cpu / max(plain[1], 1e-9)))

if __name__ == "__main__":
    main()
