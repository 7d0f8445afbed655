#!/usr/bin/env python3
"""Edits of a large session through the protocol, on the project of
bench_common.py (64 tracks x 40 clips, 100,000 notes, about 20 MB saved by
the engine itself), for each engine given (typically the build before a
change and the one after), one after the other, each pinned to the CPUs given:

- "session.setTrackMixer" with `transient: true` and without (undoable):
  milliseconds from writing the request to reading the whole answer frame;
- refused requests ("session.setTrackMixer" and "session.getClipNotes" of ids
  that do not exist);
- a 2 s fader drag: 61 transient requests written at 30 per second without
  waiting, and how long after the last was written its answer arrives;
- the engine's resident memory (VmRSS, and the peak VmHWM) after the load
  and after a run of undoable edits (100, the undo limit, by default);
- "edit.undo" and "edit.redo" times, and whether the states they give back
  are the states before and after the edit, byte for byte (the revision,
  which always moves on, aside).

Reports medians with the 10th and 90th percentiles, and each engine's
medians over the first engine's.

Usage, from the repository root after release builds:
    python3 bench/project/protocol_edits.py ENGINE [ENGINE...] [--rounds 30] [--edits 100] [--cpus 2,3]
"""

import json
import os
import re
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, HERE)

from bench_common import SLOW, cpu_set, engines_parser, print_tables, start_engine, write_large_project  # noqa: E402
from quenlar_client import request_payload  # noqa: E402

REVISION = re.compile(rb'"revision":[0-9]+')


def read_frame(engine):
    """The next frame's payload, read by the test client straight into one buffer of its size."""
    return engine.read_raw(SLOW)


def timed(engine, method, params, expect_ok=True):
    """Seconds from writing the request to reading its whole response frame, and the frame."""
    payload = request_payload(engine.new_id(), method, params)
    begin = time.perf_counter()
    engine.send_payload(payload)
    raw = read_frame(engine)
    elapsed = time.perf_counter() - begin
    if (b',"ok":true,"result":' in raw[:200]) != expect_ok:
        raise RuntimeError("%s answered unexpectedly: %s" % (method, raw[:300]))
    return elapsed, raw


def memory(engine):
    """VmRSS and VmHWM of the engine process, in MB."""
    fields = {}
    with open("/proc/%d/status" % engine.proc.pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) / 1024.0
    return fields["VmRSS"], fields["VmHWM"]


def drag(engine, track):
    """61 transient fader moves written at 30 per second: seconds from writing
    the last to reading its answer, and the bytes answered."""
    count = 61
    payloads = [request_payload(engine.new_id(), "session.setTrackMixer",
                                {"trackId": track, "gain": 0.5 + i / 200.0, "transient": True})
                for i in range(count)]
    released = []

    def writer():
        start = time.perf_counter()
        for i, payload in enumerate(payloads):
            wait = start + i / 30.0 - time.perf_counter()
            if wait > 0:
                time.sleep(wait)
            engine.send_payload(payload)
        released.append(time.perf_counter())

    thread = threading.Thread(target=writer)
    thread.start()
    total = 0
    for _ in range(count):
        total += len(read_frame(engine))
    last = time.perf_counter()
    thread.join()
    return last - released[0], total


def without_revision(raw):
    """The result text of an answer with the revision taken out."""
    return REVISION.sub(b"", raw)


def state_text(engine):
    return without_revision(timed(engine, "session.getState", {})[1].split(b'"result":', 1)[1])


def measure(binary, project, rounds, edits, cpus):
    engine = start_engine(binary, cpus)
    out = {}
    try:
        engine.result("session.load", {"path": project}, timeout=SLOW)
        state = engine.result("session.getState", timeout=SLOW)
        track = state["tracks"][0]["id"]
        out["state MB"] = [len(json.dumps(state, separators=(",", ":"))) / 1e6]
        out["RSS after load MB"] = [memory(engine)[0]]
        gain = lambda i: 0.25 + (i % 50) / 100.0

        out["transient setTrackMixer ms"] = [
            timed(engine, "session.setTrackMixer", {"trackId": track, "gain": gain(i), "transient": True})[0] * 1e3
            for i in range(rounds)]
        out["refused setTrackMixer ms"] = [
            timed(engine, "session.setTrackMixer", {"trackId": "no-such-track", "gain": 0.5}, False)[0] * 1e3
            for _ in range(rounds)]
        out["refused getClipNotes ms"] = [
            timed(engine, "session.getClipNotes", {"clipId": "no-such-clip"}, False)[0] * 1e3
            for _ in range(rounds)]
        drags = [drag(engine, track) for _ in range(3)]
        out["drag: last answer after release ms"] = [d[0] * 1e3 for d in drags]
        out["drag: MB answered"] = [d[1] / 1e6 for d in drags]

        # Undoable edits up to the limit, each timed; the memory after them.
        before_edit = state_text(engine)
        undoable = []
        after_first = None
        for i in range(edits):
            elapsed, raw = timed(engine, "session.setTrackMixer", {"trackId": track, "gain": gain(i + 1)})
            undoable.append(elapsed * 1e3)
            if i == 0:
                after_first = state_text(engine)
        out["undoable setTrackMixer ms"] = undoable
        rss, hwm = memory(engine)
        out["RSS after %d undoable edits MB" % edits] = [rss]
        out["peak RSS (VmHWM) MB"] = [hwm]

        # Undo to the first edit's state, and one step further back; then redo.
        undo_times = [timed(engine, "edit.undo", {})[0] * 1e3 for _ in range(edits - 1)]
        same_after = state_text(engine) == after_first
        undo_times.append(timed(engine, "edit.undo", {})[0] * 1e3)
        same_before = state_text(engine) == before_edit
        redo_times = [timed(engine, "edit.redo", {})[0] * 1e3 for _ in range(min(edits, 10))]
        out["undo ms"] = undo_times
        out["redo ms"] = redo_times
        # Back to the bottom; one redo gives the first edit's state again.
        while engine.request("edit.undo", timeout=SLOW).get("ok"):
            pass
        timed(engine, "edit.redo", {})
        redo_same = state_text(engine) == after_first
        out["undo/redo states byte-identical"] = [float(same_after and same_before and redo_same)]
    finally:
        engine.close(timeout=SLOW)
    return out


def main():
    parser = engines_parser(__doc__, 30)
    parser.add_argument("--edits", type=int, default=100)
    args = parser.parse_args()
    cpus = cpu_set(args.cpus)

    with tempfile.TemporaryDirectory() as tmp:
        os.environ["QUENLAR_CACHE_DIR"] = os.path.join(tmp, "cache")
        project, _ = write_large_project(tmp, args.engines[0])
        size = os.path.getsize(project)
        results = [(binary, measure(binary, project, args.rounds, args.edits, cpus)) for binary in args.engines]

    print("%.1f MB project, %d rounds, %d undoable edits" % (size / 1e6, args.rounds, args.edits))
    print_tables(results)


if __name__ == "__main__":
    main()
