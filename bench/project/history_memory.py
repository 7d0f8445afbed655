#!/usr/bin/env python3
"""What the undo history costs in memory and time, for each engine given
(typically the build before a change and the one after), one after the other,
each pinned to the CPUs given, beside sox on the same files:

- 100 undoable "session.setClipStretch" edits (repitch, five factors 0.5..2 in
  turn, then 100 different factors) of one 60 s stereo clip: milliseconds per
  edit, and the engine's resident memory (VmRSS) after them; the first repitch of a fresh clip alone; `sox speed`
  (the same tape-like repitch) of the same file to a float WAV, timed in the
  same run;
- ten cycles of "session.clear" and an import ("session.addTrack" and
  "session.addClip") of one 3-minute and five of one 10-minute file: VmRSS
  after each cycle and the import's milliseconds;
- a refused "session.applyBatch" on the 20 MB project of bench_common.py
  (a track's gain, then an edit of a track that does not exist): milliseconds
  and whether the revision stayed; a refused single edit beside it;
- "session.load" of a project file over the tree budget (the project of
  bench_common.py with 855,000 notes, each with a 40-byte comment, about
  120 MB): seconds until the refusal, once per engine.

Reports medians with the 10th and 90th percentiles, and each engine's medians
over the first engine's.

Usage, from the repository root after release builds:
    python3 bench/project/history_memory.py ENGINE [ENGINE...] [--rounds 15] [--cpus 2,3]
"""

import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, HERE)

from bench_common import (SLOW, cpu_set, engines_parser, make_document, print_tables, rss_mb,  # noqa: E402
                          start_engine, write_large_project, write_sine_wav)
from quenlar_client import request_payload  # noqa: E402


def timed(engine, method, params, expect_ok=True):
    """Seconds from writing the request to its parsed answer, and the answer."""
    payload = request_payload(engine.new_id(), method, params)
    begin = time.perf_counter()
    engine.send_payload(payload)
    answer = json.loads(engine.read_raw(SLOW))
    elapsed = time.perf_counter() - begin
    if answer.get("ok", False) != expect_ok:
        raise RuntimeError("%s answered unexpectedly: %s" % (method, str(answer)[:300]))
    return elapsed, answer


def start(binary, cpus, cache):
    return start_engine(binary, cpus, {"QUENLAR_CACHE_DIR": cache})


def import_file(engine, path):
    track = engine.result("session.addTrack", {"name": "t"}, timeout=SLOW)["trackId"]
    elapsed, answer = timed(engine, "session.addClip", {"trackId": track, "filePath": path, "timelineStartSample": 0})
    return elapsed, answer["result"]["clipId"]


def stretches(binary, cpus, cache, wav60, rounds):
    out = {}
    engine = start(binary, cpus, cache)
    try:
        # A fresh clip's first repitch, each time on a new clip (nothing shared).
        fresh = []
        for i in range(rounds):
            _, clip = import_file(engine, wav60)
            fresh.append(timed(engine, "session.setClipStretch",
                               {"clipId": clip, "stretch": 1.0 + (i + 1) / 64.0, "mode": "repitch"})[0] * 1e3)
            engine.result("session.clear", timeout=SLOW)
        out["repitch of a fresh 60 s clip ms"] = fresh
        _, clip = import_file(engine, wav60)
        factors = [0.5, 0.8, 1.25, 1.5, 2.0]
        out["stretch edit ms (100 in a row)"] = [
            timed(engine, "session.setClipStretch", {"clipId": clip, "stretch": factors[i % 5], "mode": "repitch"})[0]
            * 1e3 for i in range(100)]
        out["RSS after 100 stretch edits MB"] = [rss_mb(engine)]
        out["undo of a stretch ms"] = [timed(engine, "edit.undo", {})[0] * 1e3 for _ in range(min(rounds, 20))]
        # 100 different factors: no two edits can share a rendering.
        engine.result("session.clear", timeout=SLOW)
        _, clip = import_file(engine, wav60)
        out["stretch edit ms (100 different factors)"] = [
            timed(engine, "session.setClipStretch", {"clipId": clip, "stretch": 0.5 + i * 0.015, "mode": "repitch"})[0]
            * 1e3 for i in range(100)]
        out["RSS after 100 different stretch edits MB"] = [rss_mb(engine)]
    finally:
        engine.close(timeout=SLOW)
    return out


def clear_cycles(binary, cpus, cache, wav, cycles, label):
    out = {}
    engine = start(binary, cpus, cache)
    try:
        imports = []
        for _ in range(cycles):
            engine.result("session.clear", timeout=SLOW)
            imports.append(import_file(engine, wav)[0] * 1e3)
        out["%s: RSS after %d clear+import cycles MB" % (label, cycles)] = [rss_mb(engine)]
        out["%s: import after a clear ms" % label] = imports[1:]
    finally:
        engine.close(timeout=SLOW)
    return out


def refused_batch(binary, cpus, cache, project, rounds):
    out = {}
    engine = start(binary, cpus, cache)
    try:
        engine.result("session.load", {"path": project}, timeout=SLOW)
        track = engine.result("session.getState", timeout=SLOW)["tracks"][0]["id"]
        ops = [{"method": "session.setTrackMixer", "params": {"trackId": track, "gain": 0.3}},
               {"method": "session.setTrackMixer", "params": {"trackId": "no-such-track", "gain": 0.5}}]
        times, kept = [], []
        for _ in range(rounds):
            before = engine.result("session.getRevision")["revision"]
            times.append(timed(engine, "session.applyBatch", {"ops": ops}, False)[0] * 1e3)
            kept.append(float(engine.result("session.getRevision")["revision"] == before))
        out["refused applyBatch ms"] = times
        out["refused applyBatch keeps the revision"] = kept
        out["refused single edit ms"] = [
            timed(engine, "session.setTrackMixer", {"trackId": "no-such-track", "gain": 0.5}, False)[0] * 1e3
            for _ in range(rounds)]
    finally:
        engine.close(timeout=SLOW)
    return out


def make_too_large(tone, path):
    doc = make_document(tone, 855000)
    for track in doc["tracks"]:
        for clip in track["clips"]:
            for note in clip.get("notes", []):
                note["comment"] = "x" * 40
    with open(path, "w") as f:
        json.dump(doc, f)


def refused_load(binary, cpus, cache, path):
    engine = start(binary, cpus, cache)
    try:
        elapsed, answer = timed(engine, "session.load", {"path": path}, False)
        if answer["error"]["code"] != "QNL-SESSION-0003":
            raise RuntimeError("unexpected refusal: %s" % answer["error"])
        return {"refused too-large project load s": [elapsed]}
    finally:
        engine.close(timeout=SLOW)


def sox_speed(wav, rounds, tmp):
    out = os.path.join(tmp, "sox-out.wav")
    times = []
    for i in range(rounds):
        begin = time.perf_counter()
        subprocess.run(["sox", wav, "-e", "floating-point", "-b", "32", out, "speed", str(1.0 + (i + 1) / 64.0)],
                       check=True)
        times.append((time.perf_counter() - begin) * 1e3)
    return {"peer: sox speed of the 60 s file to float WAV ms": times}


def main():
    args = engines_parser(__doc__, 15).parse_args()
    cpus = cpu_set(args.cpus)

    with tempfile.TemporaryDirectory() as tmp:
        cache = os.path.join(tmp, "cache")
        wav60, wav3m, wav10m = (os.path.join(tmp, n) for n in ("60s.wav", "3min.wav", "10min.wav"))
        write_sine_wav(wav60, 60)
        write_sine_wav(wav3m, 180)
        write_sine_wav(wav10m, 600)
        project, tone = write_large_project(tmp, args.engines[0], {"QUENLAR_CACHE_DIR": cache})

        too_large = os.path.join(tmp, "too-large.qnl")
        make_too_large(tone, too_large)

        results = []
        peer = sox_speed(wav60, args.rounds, tmp)
        for binary in args.engines:
            out = dict(peer)
            out.update(stretches(binary, cpus, cache, wav60, args.rounds))
            out.update(clear_cycles(binary, cpus, cache, wav3m, 10, "3 min"))
            out.update(clear_cycles(binary, cpus, cache, wav10m, 5, "10 min"))
            out.update(refused_batch(binary, cpus, cache, project, args.rounds))
            out.update(refused_load(binary, cpus, cache, too_large))
            results.append((binary, out))

    print("%d rounds; the peer row is the same sox run for every engine" % args.rounds)
    print_tables(results)


if __name__ == "__main__":
    main()
