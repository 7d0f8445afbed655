#!/usr/bin/env python3
""""session.load" of a large project through the protocol beside the floor of
parsing the same file with nlohmann::json and writing it back as compact text
(project_text_floor). The project is the one ProjectBench.cpp generates (64
tracks x 40 clips, every fourth an audio clip of one short sine, the others
MIDI clips sharing 100,000 notes; two inserts and a send per track), saved by
the engine itself so the file is its own text (about 20 MB).

Each round loads the file into every engine given (timed from writing the
request to reading the whole response frame, unparsed), in alternating order,
and runs the floor once; the floor's time is the one it measures itself, so
process start and file reading are not in it. Reports medians, 10th and 90th
percentiles, and each engine's median over the floor's.

Usage, from the repository root after a release build:
    python3 bench/project/protocol_load.py FLOOR ENGINE [ENGINE...] [--rounds 15]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, HERE)

from bench_common import start_engine, summary, write_large_project  # noqa: E402
from quenlar_client import request_payload  # noqa: E402


def timed_load(engine, path):
    """Seconds from writing the request to reading its whole response frame (not parsed)."""
    payload = request_payload(engine.new_id(), "session.load", {"path": path})
    begin = time.perf_counter()
    engine.send_payload(payload)
    raw = engine.read_raw()
    elapsed = time.perf_counter() - begin
    if b'"ok":true' not in raw:
        raise RuntimeError("session.load failed: %s" % raw[:300])
    return elapsed


def floor_once(floor, path):
    out = subprocess.run([floor, path, "1"], check=True, capture_output=True, text=True).stdout
    return float(out.split()[0]) / 1e3


def summary_ms(samples):
    median, p10, p90 = summary(samples)
    return median * 1e3, p10 * 1e3, p90 * 1e3


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("floor")
    parser.add_argument("engines", nargs="+")
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        os.environ["QUENLAR_CACHE_DIR"] = os.path.join(tmp, "cache")
        project, _ = write_large_project(tmp, args.engines[0])
        size = os.path.getsize(project)
        engines = [(binary, start_engine(binary)) for binary in args.engines]
        try:
            times = {name: [] for name, _ in engines}
            times["floor"] = []
            for i in range(args.rounds):
                order = engines if i % 2 == 0 else list(reversed(engines))
                for name, engine in order:
                    times[name].append(timed_load(engine, project))
                times["floor"].append(floor_once(args.floor, project))
        finally:
            for _, engine in engines:
                engine.close()

    print("| %.1f MB project, %d rounds | median ms | p10 ms | p90 ms | median / floor |" % (size / 1e6, args.rounds))
    print("|---|---|---|---|---|")
    floor_median = statistics.median(times["floor"])
    for name in [n for n, _ in engines] + ["floor"]:
        median, p10, p90 = summary_ms(times[name])
        print("| %s | %.1f | %.1f | %.1f | %.2f |" % (name, median, p10, p90,
                                                      statistics.median(times[name]) / floor_median))


if __name__ == "__main__":
    main()
