#!/usr/bin/env python3
"""How long an engine takes from its start to its first answer
("session.getRevision") with an empty journal folder, and with leftovers in
it: 40 files of 4 MiB that are no journals, and 8 journals in this engine's
form of nearly 4 MiB each, naming thousands of temporary files that are not
there. The leftovers are laid out anew before each start. Builds given with
--engine name=path are interleaved in each round; medians, and each build's
ratio to the first.

Usage: bench/offline/journal_start_bench.py --engine main=/path/quenlar-engine --engine new=build/engine/quenlar-engine [--runs 7]"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from quenlar_client import Engine  # noqa: E402


def hexed(text):
    return text.encode().hex()


def leftovers(journals, out):
    """The leftovers of the bench, written into `journals`."""
    os.makedirs(journals, 0o700, exist_ok=True)
    for i in range(40):
        with open(os.path.join(journals, "junk-%02d.journal" % i), "wb") as f:
            f.write(b"\n" * (4 << 20))
    st = os.stat(out)
    for j in range(8):
        lines = ["quenlar-file-set 3", "folder %s %d %d" % (hexed(os.path.realpath(out)), st.st_dev, st.st_ino)]
        size, i = 0, 0
        while size < (4 << 20) - 300000:
            name = "s%06d-%02d.wav" % (i, j)
            pair = ["target " + hexed(name),
                    "temporary %s %s %d:%d:0:0:0" % (hexed(name), hexed(name + ".tmp-5"), st.st_dev, i + 1)]
            lines += pair
            size += sum(len(line) + 1 for line in pair)
            i += 1
        with open(os.path.join(journals, "1-%016x.journal" % j), "w") as f:
            f.write("\n".join(lines) + "\n")


def timed_start(path, env):
    start = time.perf_counter()
    os.environ["QUENLAR_ENGINE"] = path
    with Engine(env=env) as e:
        e.result("session.getRevision", timeout=600)
        took = time.perf_counter() - start
    return took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine", action="append", required=True, help="name=path")
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    engines = [tuple(e.split("=", 1)) for e in args.engine]
    work = tempfile.mkdtemp(prefix="qnl-journal-start-")
    try:
        out = os.path.join(work, "out")
        os.makedirs(out)
        template = os.path.join(work, "template")
        leftovers(template, out)
        state = os.path.join(work, "state")
        journals = os.path.join(state, "quenlar", "commits")
        env = {"XDG_STATE_HOME": state, "QUENLAR_CACHE_DIR": os.path.join(work, "cache"), "QUENLAR_PLUGIN_DB": None}
        times = {(name, kind): [] for name, _ in engines for kind in ("empty", "leftovers")}
        for _ in range(args.runs):
            for name, path in engines:
                for kind in ("empty", "leftovers"):
                    shutil.rmtree(state, True)
                    if kind == "empty":
                        os.makedirs(journals, 0o700)
                    else:
                        os.makedirs(os.path.dirname(journals))
                        shutil.copytree(template, journals)
                    times[(name, kind)].append(timed_start(path, env))
        for kind in ("empty", "leftovers"):
            base = statistics.median(times[(engines[0][0], kind)])
            for name, _ in engines:
                m = statistics.median(times[(name, kind)])
                print("%-10s %-10s median %.3f s  ratio %.2f" % (kind, name, m, m / base))
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
