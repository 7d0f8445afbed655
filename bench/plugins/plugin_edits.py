#!/usr/bin/env python3
"""Plugin edits through the real engine, in process and sandboxed, for each
pair of engine and plugin host binaries given, interleaved round by round so
a busy machine slows all alike (each pair first in turn):

  load     "session.load" of TRACKS tracks, each with the raw test gain and
           the JUCE test gain as inserts, until no insert is loading
  add      "session.addInsert" of the raw test gain, until it has loaded
  undo     "edit.undo" of a "session.setInsertParam" on a loaded insert

Reports the median of each, and the ratio to the first pair's. No peer: no
tool beside the engine takes these commands.

Usage, from the repository root after a release build (BUILD holds the test plugins):
    python3 bench/plugins/plugin_edits.py BUILD ENGINE:HOST [ENGINE:HOST...] [--tracks 16] [--rounds 7]
"""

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
from quenlar_client import Engine, wait_until  # noqa: E402
import test_plugins as tp  # noqa: E402

MODES = {"in process": "0", "sandboxed": None}


def settled(e):
    state = e.result("session.getState")
    return all(not insert.get("loading", False) for track in state["tracks"] for insert in track["inserts"])


def timed(e, method, params):
    start = time.perf_counter()
    result = e.result(method, params, timeout=300)
    wait_until(lambda: settled(e), lambda done: done, timeout=300, pause=0.001)
    return time.perf_counter() - start, result


def one_round(env, project, plugins):
    """Seconds of each measure in a fresh engine."""
    with Engine(env=env) as e:
        load, _ = timed(e, "session.load", {"path": project})
        add, result = timed(e, "session.addInsert", {"ownerId": "t0", "type": plugins[0]})
        inserted = result["insertId"]
        e.result("session.setInsertParam", {"insertId": inserted, "name": "Gain", "value": 0.25})
        undo, _ = timed(e, "edit.undo", None)
    return {"load": load, "add": add, "undo": undo}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("pairs", nargs="+")
    parser.add_argument("--tracks", type=int, default=16)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    os.environ["QUENLAR_TEST_PLUGIN_DIR"] = os.path.join(os.path.abspath(args.build), "test_plugins")
    os.environ["QUENLAR_MAKE_TEST_PLUGIN_DB"] = os.path.join(
        os.path.abspath(args.build), "tests", "plugins", "make_test_plugin_db")
    home = tempfile.mkdtemp(prefix="qnl-plugin-edits-")
    try:
        db = os.path.join(home, "plugins.json")
        described = tp.make_database(db, tp.install(home, [tp.RAW, tp.GAIN]))
        plugins = ["plugin:" + described[name]["identifier"] for name in (tp.RAW_NAME, tp.GAIN)]
        project = os.path.join(home, "project.qnl")
        write_project(project, [{"id": "t%d" % k, "inserts": [{"id": "a%d" % k, "type": plugins[0]},
                                                              {"id": "b%d" % k, "type": plugins[1]}]}
                                for k in range(args.tracks)])
        times = {}
        for round_ in range(args.rounds):
            for mode, sandbox in MODES.items():
                # Each pair goes first in turn: an engine's hosts still ending slow the next one.
                shift = round_ % len(args.pairs)
                for pair in args.pairs[shift:] + args.pairs[:shift]:
                    engine, host = pair.split(":")
                    os.environ["QUENLAR_ENGINE"] = engine
                    env = {"QUENLAR_PLUGIN_HOST": host, "QUENLAR_TEST_MODE": "1",
                           "HOME": home, "QUENLAR_PLUGIN_DB": db, "QUENLAR_CACHE_DIR": os.path.join(home, "cache"),
                           "QUENLAR_PLUGIN_SANDBOX": sandbox}
                    for measure, seconds in one_round(env, project, plugins).items():
                        times.setdefault((mode, measure), {}).setdefault(pair, []).append(seconds)
        for (mode, measure), by_pair in times.items():
            first = statistics.median(by_pair[args.pairs[0]])
            for pair in args.pairs:
                median = statistics.median(by_pair[pair])
                print("%-10s %-6s %-60s median %8.2f ms  x%.2f" % (mode, measure, pair, median * 1000,
                                                                   median / first))
    finally:
        shutil.rmtree(home, True)


if __name__ == "__main__":
    main()
