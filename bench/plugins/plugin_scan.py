#!/usr/bin/env python3
"""Scan time of a folder of the project's test plugins (the six variants that
load) through the real engine, in three kinds of run interleaved round by
round, so a busy machine slows all alike:

  cold      sandboxed, no database: every file probed in its own run of quenlar-plugin-host
  cached    sandboxed, the database of a cold run: every file reused from the probe cache
  inproc    sandboxing off, no database: every file probed inside the engine

Each run starts a fresh engine (outside the timing) and times one "plugins.scan"
request from writing it to reading its response. Reports the median, 10th and
90th percentiles, and the ratios of the medians.

No peer: none of the usual tools beside the engine (sox, ffmpeg, ecasound, the
JACK tools, libebur128) scans plugins, and other hosts' scanners are engines of
the kind this one is, which the project does not run.

Usage, from the repository root after building (the test plugins included):
    python3 bench/plugins/plugin_scan.py [--rounds 15]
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

import test_plugins as tp  # noqa: E402
from quenlar_client import Engine  # noqa: E402

VARIANTS = [tp.GAIN, tp.SYNTH, tp.DELAY, tp.NOISY, tp.SURROUND, tp.NO_EDITOR]


def timed_scan(home, db, sandbox):
    env = {"HOME": home, "QUENLAR_PLUGIN_SANDBOX": None if sandbox else "0"}
    with Engine(env=env) as engine:
        rid = engine.send("plugins.scan", {"dbPath": db})
        begin = time.perf_counter()
        response = engine.response(rid, timeout=300)
        elapsed = time.perf_counter() - begin
        if not response.get("ok") or len(response["result"]["plugins"]) != len(VARIANTS):
            raise RuntimeError("scan failed: %s" % response)
    return elapsed


def summary(values):
    ordered = sorted(values)
    pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))]  # noqa: E731
    return statistics.median(values), pick(0.1), pick(0.9)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="qnl-scan-bench-")
    try:
        tp.install(home, VARIANTS)
        times = {"cold": [], "cached": [], "inproc": []}
        for _ in range(args.rounds):
            db = os.path.join(home, "db.json")
            for leftover in (db, os.path.join(home, "inproc.json")):
                if os.path.exists(leftover):
                    os.remove(leftover)
            times["cold"].append(timed_scan(home, db, True))
            times["cached"].append(timed_scan(home, db, True))
            times["inproc"].append(timed_scan(home, os.path.join(home, "inproc.json"), False))
        print("%d plugin files, %d rounds (ms)" % (len(VARIANTS), args.rounds))
        print("%-8s %9s %9s %9s" % ("run", "median", "p10", "p90"))
        medians = {}
        for kind, values in times.items():
            med, p10, p90 = summary(values)
            medians[kind] = med
            print("%-8s %9.1f %9.1f %9.1f" % (kind, med * 1e3, p10 * 1e3, p90 * 1e3))
        print("cold / cached  %.1fx" % (medians["cold"] / medians["cached"]))
        print("cold / inproc  %.2fx" % (medians["cold"] / medians["inproc"]))
        print("per probe: cold %.1f ms, inproc %.1f ms" % (medians["cold"] * 1e3 / len(VARIANTS),
                                                          medians["inproc"] * 1e3 / len(VARIANTS)))
    finally:
        shutil.rmtree(home, True)


if __name__ == "__main__":
    main()
