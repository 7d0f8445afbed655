#!/usr/bin/env python3
"""A render's cost depends on what it plays, not on where it starts: a 2 s
"render.offline" at 9:30 of a dense 10-minute built-in synth track (a note
every 150 ms, each 400 ms long, so the track never rests) against the same
render at 0:00, and the same for a pad (its notes ring for many seconds after
their note-offs). Before its first block a job replays what sounds at its
start; that must not be the whole song. Medians of --runs, and the ratio
late / early, which should stay within 1.5.

Then songs whose notes all differ: ten minutes of chords of one to four notes
every 40 to 160 ms, each note 20 ms to 1.5 s long (a fixed seed), for the
synth, the keys, the pad and the drum kit at their defaults and with the
longest envelopes their parameters allow; the note chase there runs each
instrument's voice allocation over some 8,000 notes of different lengths.

Usage: bench/offline/chase_render_bench.py [--build build] [--runs 11]
(--build names a build folder: run it against another checkout's build to compare.)"""

import argparse
import json
import os
import random
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))

from offline_render_bench import timed  # noqa: E402  (medians of timed runs)

RATE = 44100
SONG = 600 * RATE
STEP = int(0.15 * RATE)
LENGTH = int(0.4 * RATE)
RENDER = 2 * RATE
LATE = int(570 * RATE)


def notes():
    out = []
    for k, start in enumerate(range(0, SONG - LENGTH, STEP)):
        out.append({"startSample": start, "lengthSamples": LENGTH, "pitch": 48 + (k * 7) % 24, "velocity": 100})
    return out


def varied_notes(drums):
    rng = random.Random(81)
    out, at = [], 0
    while at < SONG - 2 * RATE:
        for _ in range(rng.randint(1, 4)):
            pitch = rng.choice((36, 37, 38, 42, 46, 49, 51, 60)) if drums else rng.randint(36, 90)
            out.append({"startSample": at, "lengthSamples": rng.randint(int(0.02 * RATE), int(1.5 * RATE)),
                        "pitch": pitch, "velocity": rng.randint(30, 127)})
        at += rng.randint(int(0.04 * RATE), int(0.16 * RATE))
    return out


VARIED = [
    ("synth", {}), ("synth", {"attackMs": 200, "releaseMs": 2000}),
    ("keys", {}), ("keys", {"decayMs": 4000, "releaseMs": 2000}),
    ("pad", {}), ("pad", {"attackMs": 4000, "releaseMs": 8000}),
    ("drumkit", {}), ("drumkit", {"decay": 2}),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--runs", type=int, default=11)
    args = parser.parse_args()
    os.environ["QUENLAR_ENGINE"] = os.path.abspath(os.path.join(args.build, "engine", "quenlar-engine"))
    from quenlar_client import Engine

    with tempfile.TemporaryDirectory(prefix="qnl-chase-bench-") as directory:
        out = os.path.join(directory, "render.wav")
        with Engine(env={"QUENLAR_CACHE_DIR": os.path.join(directory, "cache")}) as e:
            clip = {"timelineStartSample": 0, "lengthSamples": SONG, "notes": notes()}
            track = e.result("session.addTrack", {"name": "dense", "instrument": "synth", "midiClip": clip},
                             timeout=120)["trackId"]

            def render(start):
                return lambda: e.result("render.offline", {"outPath": out, "startSample": start,
                                                           "lengthSamples": RENDER}, timeout=3600)

            for instrument in ("synth", "pad"):
                e.result("session.setTrackInstrument", {"trackId": track, "instrument": instrument})
                early = timed(render(0), args.runs)
                late = timed(render(LATE), args.runs)
                print("%-5s 2 s at 0:00 %8.1f ms   at 9:30 %8.1f ms   late/early %6.2f"
                      % (instrument, early * 1e3, late * 1e3, late / early))

        for instrument, params in VARIED:
            with Engine(env={"QUENLAR_CACHE_DIR": os.path.join(directory, "cache")}) as e:
                clip = {"timelineStartSample": 0, "lengthSamples": SONG,
                        "notes": varied_notes(instrument == "drumkit")}
                track = e.result("session.addTrack", {"name": "varied", "instrument": instrument, "midiClip": clip},
                                 timeout=120)["trackId"]
                for key, value in params.items():
                    e.result("session.setInstrumentParam", {"trackId": track, "name": key, "value": value})

                def render(start):
                    return lambda: e.result("render.offline", {"outPath": out, "startSample": start,
                                                               "lengthSamples": RENDER}, timeout=3600)

                early = timed(render(0), args.runs)
                late = timed(render(LATE), args.runs)
                print("varied %-7s %-36s at 0:00 %8.1f ms   at 9:30 %8.1f ms   late/early %6.2f"
                      % (instrument, json.dumps(params), early * 1e3, late * 1e3, late / early))


if __name__ == "__main__":
    main()
