#!/usr/bin/env python3
"""Round trips of "session.getState" and of a simple edit ("session.addTrack",
each one undone before the next, untimed) through two engine builds side by
side: the same session in both, the requests alternating between them in one
run, so a busy machine slows both alike. Reports the median, the 10th and 90th
percentiles of each and the ratio of the medians (second build / first).

The session: --tracks tracks, each with --clips audio clips of one generated
one-second sine and a gain; every fourth track also has a synth and a MIDI clip
of 16 notes.

Usage, from the repository root after building both:
    python3 bench/engine/command_roundtrip.py OLD_ENGINE NEW_ENGINE [--tracks 64] [--clips 4] [--rounds 300]
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))

from audio_fixtures import sine, write_wav  # noqa: E402
from quenlar_client import Engine, request_payload  # noqa: E402

RATE = 44100


def start(binary):
    os.environ["QUENLAR_ENGINE"] = binary
    return Engine()


def build_session(engine, wav, tracks, clips):
    for t in range(tracks):
        params = {"name": "t%d" % t, "gain": 0.8}
        if t % 4 == 0:
            params["instrument"] = "synth"
            params["midiClip"] = {"timelineStartSample": 0, "lengthSamples": 16 * RATE // 4,
                                  "notes": [{"startSample": n * RATE // 4, "lengthSamples": RATE // 8,
                                             "pitch": 48 + n} for n in range(16)]}
        track = engine.result("session.addTrack", params)["trackId"]
        for c in range(clips):
            engine.result("session.addClip", {"trackId": track, "filePath": wav, "timelineStartSample": c * 2 * RATE})


def round_trip(engine, method, params=None):
    """Seconds from writing the request to reading its whole response frame (not parsed)."""
    rid = engine.new_id()
    payload = request_payload(rid, method, params)
    begin = time.perf_counter()
    engine.send_payload(payload)
    raw = engine.read_raw()
    elapsed = time.perf_counter() - begin
    if b'"ok":true' not in raw:
        raise RuntimeError("%s failed: %s" % (method, raw[:200]))
    return elapsed


def summary(samples):
    ordered = sorted(samples)
    pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))] * 1e3
    return statistics.median(ordered) * 1e3, pick(0.1), pick(0.9)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--tracks", type=int, default=64)
    parser.add_argument("--clips", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=300)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "sine.wav")
        tone = sine(440.0, RATE, RATE)
        write_wav(wav, RATE, [tone, tone], False)
        os.environ["QUENLAR_CACHE_DIR"] = tmp
        engines = {"old": start(args.old), "new": start(args.new)}
        try:
            for engine in engines.values():
                build_session(engine, wav, args.tracks, args.clips)
            times = {(name, op): [] for name in engines for op in ("getState", "addTrack")}
            for i in range(args.rounds):
                order = list(engines.items()) if i % 2 == 0 else list(reversed(engines.items()))
                for name, engine in order:
                    times[(name, "getState")].append(round_trip(engine, "session.getState"))
                    times[(name, "addTrack")].append(round_trip(engine, "session.addTrack", {"name": "x"}))
                    engine.result("edit.undo")
        finally:
            for engine in engines.values():
                engine.close()

    size = "%d tracks x %d clips" % (args.tracks, args.clips)
    print("| request (%s, %d rounds) | build | median ms | p10 ms | p90 ms |" % (size, args.rounds))
    print("|---|---|---|---|---|")
    for op in ("getState", "addTrack"):
        for name in ("old", "new"):
            median, p10, p90 = summary(times[(name, op)])
            print("| session.%s | %s | %.3f | %.3f | %.3f |" % (op, name, median, p10, p90))
    print()
    for op in ("getState", "addTrack"):
        ratio = statistics.median(times[("new", op)]) / statistics.median(times[("old", op)])
        print("session.%s: new/old median ratio %.3f" % (op, ratio))


if __name__ == "__main__":
    main()
