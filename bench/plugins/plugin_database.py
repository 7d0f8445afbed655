#!/usr/bin/env python3
"""Reading a large plugin database through the real engine: "plugins.list"
with a `dbPath` naming a database of N entries, and "engine.hello" of an
engine started with QUENLAR_PLUGIN_DB naming it, for each engine binary given,
interleaved round by round so a busy machine slows all alike.

  list    a fresh engine, then one "plugins.list" {dbPath}: from writing the
          request to reading the whole answer
  hello   an engine started with QUENLAR_PLUGIN_DB: from starting the process
          to reading the answer of "engine.hello" (the "engine.started" event
          comes before the database is read)

Reports medians, 10th and 90th percentiles, and the ratio of each engine's
median to the first engine's. No peer: no tool beside the engine reads this
file.

Usage, from the repository root after a release build:
    python3 bench/plugins/plugin_database.py ENGINE [ENGINE...] [--entries 30000] [--rounds 7]
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))

from quenlar_client import Engine  # noqa: E402


def write_database(path, entries):
    plugins = [{"identifier": "VST3-Plugin %d-%x-%x" % (k, k, k + 1), "name": "Plugin %d" % k, "format": "VST3",
                "fileOrIdentifier": "/usr/lib/vst3/Plugin%05d.vst3" % k, "manufacturer": "Acme",
                "category": "Fx", "version": "1.0", "isInstrument": k % 7 == 0, "numInputs": 2,
                "numOutputs": 2, "uniqueId": k + 1, "deprecatedUid": 0} for k in range(entries)]
    with open(path, "w") as f:
        json.dump({"plugins": plugins, "blocked": [], "probeCache": []}, f, indent=2)


def timed_list(binary, home, db, entries):
    env = {"HOME": home, "QUENLAR_ENGINE": binary, "QUENLAR_PLUGIN_DB": None}
    os.environ["QUENLAR_ENGINE"] = binary
    with Engine(env=env) as engine:
        rid = engine.send("plugins.list", {"dbPath": db})
        begin = time.perf_counter()
        response = engine.response(rid, timeout=600)
        elapsed = time.perf_counter() - begin
    if not response.get("ok") or len(response["result"]["plugins"]) != entries:
        raise RuntimeError("list failed: %s" % str(response)[:200])
    return elapsed


def timed_hello(binary, home, db):
    os.environ["QUENLAR_ENGINE"] = binary
    begin = time.perf_counter()
    engine = Engine(env={"HOME": home, "QUENLAR_PLUGIN_DB": db}, hello=False)
    try:
        response = engine.request("engine.hello", {"protocolVersions": [1]}, timeout=600)
        elapsed = time.perf_counter() - begin
        if not response.get("ok"):
            raise RuntimeError("hello failed: %s" % response)
    finally:
        engine.close()
    return elapsed


def summary(values):
    ordered = sorted(values)
    pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))]  # noqa: E731
    return statistics.median(values), pick(0.1), pick(0.9)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("engines", nargs="+")
    parser.add_argument("--entries", type=int, default=30000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    home = tempfile.mkdtemp(prefix="qnl-plugin-db-bench-")
    try:
        db = os.path.join(home, "plugins.json")
        write_database(db, args.entries)
        print("database: %d entries, %.1f MB" % (args.entries, os.path.getsize(db) / 1e6))
        times = {(e, kind): [] for e in args.engines for kind in ("list", "hello")}
        for r in range(args.rounds):
            order = args.engines if r % 2 == 0 else list(reversed(args.engines))
            for binary in order:
                times[(binary, "list")].append(timed_list(binary, home, db, args.entries))
                times[(binary, "hello")].append(timed_hello(binary, home, db))
        for kind in ("list", "hello"):
            first = statistics.median(times[(args.engines[0], kind)])
            for binary in args.engines:
                med, p10, p90 = summary(times[(binary, kind)])
                print("%-6s %-60s median %8.3f s  p10 %8.3f  p90 %8.3f  ratio to first %.3f"
                      % (kind, binary, med, p10, p90, med / first))
    finally:
        shutil.rmtree(home, True)


if __name__ == "__main__":
    main()
