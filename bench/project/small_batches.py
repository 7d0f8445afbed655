#!/usr/bin/env python3
"""Small accepted batches against the same edits sent singly, on the project
of bench_common.py (64 tracks x 40 clips, 100,000 notes, about 20 MB saved by
the engine itself), for each engine given (typically the build before a
change and the one after), each pinned to the CPUs given, the engines
alternating round by round:

- "session.setTrackMixer" (a gain, undoable) sent singly;
- "session.applyBatch" of one such edit, and of two (two tracks' gains);
- the two edits sent singly, one after the other (their sum).

Each is timed from writing the request to reading the whole answer frame
(unparsed), through the project's test client; beside it, the processor time
the engine's main thread (which runs every request) spent on it, from
/proc/<pid>/task/<pid>/schedstat, which a busy machine does not stretch. Reports medians with the 10th
and 90th percentiles, and each engine's medians over the first engine's.

Usage, from the repository root after release builds:
    python3 bench/project/small_batches.py ENGINE [ENGINE...] [--rounds 30] [--cpus 6,7]
"""

import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, HERE)

from bench_common import SLOW, cpu_set, engines_parser, print_tables, start_engine, write_large_project  # noqa: E402
from quenlar_client import request_payload  # noqa: E402


def main_thread_ns(engine):
    """Nanoseconds the engine's main thread (which runs every request) has spent on a processor."""
    with open("/proc/%d/task/%d/schedstat" % (engine.proc.pid, engine.proc.pid)) as f:
        return int(f.read().split()[0])


def timed(engine, method, params, cpu):
    """Milliseconds from writing the request to reading its whole answer frame;
    the engine's main-thread processor milliseconds for it go to `cpu` (a busy
    machine stretches the first, not the second)."""
    payload = request_payload(engine.new_id(), method, params)
    before = main_thread_ns(engine)
    begin = time.perf_counter()
    engine.send_payload(payload)
    raw = engine.read_raw(SLOW)
    elapsed = (time.perf_counter() - begin) * 1e3
    cpu.append((main_thread_ns(engine) - before) / 1e6)
    if b',"ok":true,' not in raw[:200]:
        raise RuntimeError("%s answered unexpectedly: %s" % (method, raw[:300]))
    return elapsed


def gain_op(track, gain):
    return {"method": "session.setTrackMixer", "params": {"trackId": track, "gain": gain}}


def one_round(engine, tracks, i, out):
    gain = 0.25 + (i % 50) / 100.0
    a, b = tracks[0], tracks[1]

    def record(name, elapsed, cpu):
        out.setdefault(name + " ms", []).append(elapsed)
        out.setdefault(name + ": engine CPU ms", []).append(sum(cpu))

    cpu = []
    record("one edit sent singly", timed(engine, "session.setTrackMixer", {"trackId": a, "gain": gain}, cpu), cpu)
    cpu = []
    record("applyBatch of one edit", timed(engine, "session.applyBatch", {"ops": [gain_op(a, gain + 0.01)]}, cpu),
           cpu)
    cpu = []
    record("applyBatch of two edits",
           timed(engine, "session.applyBatch", {"ops": [gain_op(a, gain + 0.02), gain_op(b, gain + 0.02)]}, cpu), cpu)
    cpu = []
    first = timed(engine, "session.setTrackMixer", {"trackId": a, "gain": gain + 0.03}, cpu)
    second = timed(engine, "session.setTrackMixer", {"trackId": b, "gain": gain + 0.03}, cpu)
    record("the two edits sent singly, summed", first + second, cpu)


def main():
    args = engines_parser(__doc__, 30).parse_args()
    cpus = cpu_set(args.cpus)

    with tempfile.TemporaryDirectory() as tmp:
        os.environ["QUENLAR_CACHE_DIR"] = os.path.join(tmp, "cache")
        project, _ = write_large_project(tmp, args.engines[0])
        size = os.path.getsize(project)

        engines = []
        try:
            for binary in args.engines:
                engine = start_engine(binary, cpus)
                engines.append((binary, engine))
                engine.result("session.load", {"path": project}, timeout=SLOW)
            tracks = [t["id"] for t in engines[0][1].result("session.getState", timeout=SLOW)["tracks"][:2]]
            results = {binary: {} for binary, _ in engines}
            for i in range(args.rounds):
                order = engines if i % 2 == 0 else list(reversed(engines))
                for binary, engine in order:
                    one_round(engine, tracks, i, results[binary])
        finally:
            for _, engine in engines:
                engine.close(timeout=SLOW)

    print("%.1f MB project, %d rounds" % (size / 1e6, args.rounds))
    print_tables([(binary, results[binary]) for binary in args.engines])


if __name__ == "__main__":
    main()
