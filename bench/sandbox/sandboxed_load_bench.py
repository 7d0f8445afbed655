#!/usr/bin/env python3
""""session.load" of projects whose plugins run sandboxed, for engines taking
turns: 16 tracks with two test gains each, and 8 tracks each playing the test
synth (to which JUCE's VST3 wrapper adds 2,080 parameters). Each round starts
a fresh engine per build (so every load starts its plugin hosts and reads its
plugins' classes anew), loads the project with background loading off (the
answer comes once every plugin is loaded and prepared) and times the request
from writing it to reading its answer. Reports the median, 10th and 90th
percentiles per build and project.

    python3 bench/sandbox/sandboxed_load_bench.py BUILD [BUILD...] [--rounds 15]

A BUILD is a build directory holding engine/quenlar-engine and
engine/quenlar-plugin-host; the test plugins and their database tool come
from the first one (or --plugins BUILD)."""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))

from audio_fixtures import write_project  # noqa: E402

GAIN, SYNTH = "QuenlarTestGain", "QuenlarTestSynth"


def projects(home, plugins):
    gain = "plugin:" + plugins[GAIN]["identifier"]
    synth = "plugin:" + plugins[SYNTH]["identifier"]
    made = {}
    path = os.path.join(home, "gains.qnl")
    write_project(path, [{"id": "t%d" % t, "inserts": [{"id": "g%d_%d" % (t, i), "type": gain} for i in range(2)]}
                         for t in range(16)])
    made["16 tracks x 2 test gains"] = path
    path = os.path.join(home, "synths.qnl")
    write_project(path, [{"id": "t%d" % t, "instrument": synth} for t in range(8)])
    made["8 test synths"] = path
    return made


def timed_load(engine_bin, env, path):
    os.environ["QUENLAR_ENGINE"] = engine_bin
    from quenlar_client import Engine
    with Engine(env=env) as e:
        begin = time.perf_counter()
        reply = e.request("session.load", {"path": path}, timeout=300)
        took = time.perf_counter() - begin
        assert reply.get("ok"), reply
        tracks = reply["result"]["tracks"]
        assert not any(i["missing"] for t in tracks for i in t["inserts"]), "a plugin did not load"
        assert not any(t.get("instrumentMissing") for t in tracks), "an instrument did not load"
    return took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--plugins")
    args = parser.parse_args()
    builds = [os.path.abspath(b) for b in args.builds]
    plugin_build = os.path.abspath(args.plugins or builds[0])
    os.environ["QUENLAR_TEST_PLUGIN_DIR"] = os.path.join(plugin_build, "test_plugins")
    os.environ["QUENLAR_MAKE_TEST_PLUGIN_DB"] = os.path.join(plugin_build, "tests", "plugins", "make_test_plugin_db")
    import test_plugins as tp
    home = tempfile.mkdtemp(prefix="qnl-sandboxed-load-")
    try:
        db = os.path.join(home, "plugins.json")
        plugins = tp.make_database(db, tp.install(home, [GAIN, SYNTH]))
        env = {"HOME": home, "QUENLAR_PLUGIN_DB": db, "QUENLAR_PLUGIN_ASYNC_LOAD": "0",
               "QUENLAR_PLUGIN_SANDBOX": "1", "QUENLAR_CACHE_DIR": os.path.join(home, "cache")}
        for label, path in projects(home, plugins).items():
            times = {b: [] for b in builds}
            for _ in range(args.rounds):
                for b in builds:
                    times[b].append(timed_load(os.path.join(b, "engine", "quenlar-engine"), env, path))
            print(label)
            for b in builds:
                t = sorted(times[b])
                print("  %-40s median %7.1f ms  p10 %7.1f  p90 %7.1f" % (
                    b, statistics.median(t) * 1000, t[len(t) // 10] * 1000, t[(len(t) * 9) // 10] * 1000))
    finally:
        shutil.rmtree(home, True)


if __name__ == "__main__":
    main()
