#!/usr/bin/env python3
"""One "session.addNote" on a MIDI clip that holds about 100,000 notes (the
per-clip limit), through the real engine, for each engine binary given.

Each engine gets one track with a clip of 100,000 - 1 - ROUNDS notes (made
with "session.addMidiClip", outside the timing); each round then times one
"session.addNote" on that clip, from writing the request to reading the whole
answer frame (unparsed), engines alternating, so every timed request meets a
clip of 99,9xx notes. Reports medians, 10th and 90th percentiles, and each
engine's median over the first engine's. No peer: nothing beside the engine
edits these clips.

Usage, from the repository root after a release build:
    python3 bench/midi/add_note.py ENGINE [ENGINE...] [--rounds 15]
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))

from quenlar_client import Engine  # noqa: E402

MAX_NOTES_PER_CLIP = 100000


def start(binary, notes):
    os.environ["QUENLAR_ENGINE"] = binary
    engine = Engine()
    track = engine.result("session.addTrack", {"name": "keys", "instrument": "synth"})["trackId"]
    clip = engine.result("session.addMidiClip", {
        "trackId": track, "timelineStartSample": 0, "lengthSamples": 48000,
        "notes": [{"startSample": 7 * k, "lengthSamples": 5, "pitch": 36 + k % 60} for k in range(notes)]},
        timeout=300)["clipId"]
    return engine, clip


def timed_add(engine, clip, k):
    rid = engine.send("session.addNote", {"clipId": clip, "startSample": 3 + 11 * k, "lengthSamples": 4,
                                          "pitch": 64})
    begin = time.perf_counter()
    prefix = b'{"id":"%s","kind":"res",' % rid.encode()
    payload = engine.read_raw(timeout=300)
    while not payload.startswith(prefix):  # events that came first
        payload = engine.read_raw(timeout=300)
    elapsed = time.perf_counter() - begin
    if not payload.startswith(prefix + b'"ok":true'):
        raise RuntimeError("addNote failed: %s" % payload[:300])
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("engines", nargs="+")
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    sessions = [start(binary, MAX_NOTES_PER_CLIP - 1 - args.rounds) for binary in args.engines]
    times = [[] for _ in args.engines]
    try:
        for r in range(args.rounds):
            order = range(len(sessions)) if r % 2 == 0 else reversed(range(len(sessions)))
            for i in order:
                engine, clip = sessions[i]
                times[i].append(timed_add(engine, clip, r))
    finally:
        for engine, _ in sessions:
            engine.close()
    first = statistics.median(times[0])
    for binary, values in zip(args.engines, times):
        ordered = sorted(values)
        pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))]  # noqa: E731
        med = statistics.median(values)
        print("addNote %-60s median %8.1f ms  p10 %8.1f  p90 %8.1f  ratio to first %.3f"
              % (binary, 1000 * med, 1000 * pick(0.1), 1000 * pick(0.9), med / first))


if __name__ == "__main__":
    main()
