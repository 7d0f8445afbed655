#!/usr/bin/env python3
"""What a dense MIDI song costs to play through its instruments: four tracks
(synth, keys, pad, drum kit), a minute of chords of one to six notes every
20 to 80 ms, and every few seconds a chord of 300 notes at one sample (the
instrument takes 256 a call; the rest moves on a sample). Medians of --runs:

- "render.offline" of the whole minute;
- live playback through "audio.testPump" of the same minute in blocks of 64
  samples, and of twenty seconds in blocks of 16 (the pump call's own time:
  the mixer's blocks one after another, no device).

Wall time and the engine process's CPU time (all threads), which a busy
machine disturbs less.

Usage: bench/offline/dense_midi_bench.py [--build build ...] [--runs 5]
(several --build folders are measured turn about, so a busy machine weighs on
each alike.)"""

import argparse
import json
import os
import random
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))

RATE = 44100
SONG = 60 * RATE
INSTRUMENTS = ("synth", "keys", "pad", "drumkit")


def song_notes(seed, drums):
    rng = random.Random(seed)
    notes, at = [], 0
    while at < SONG - RATE:
        if rng.random() < 0.01:
            for k in range(300):
                notes.append({"id": "n%d" % len(notes), "start": at, "length": rng.randint(2000, 40000),
                              "pitch": 36 + k % 60, "velocity": 30 + k % 90})
        for _ in range(rng.randint(1, 6)):
            pitch = rng.choice((36, 38, 42, 46, 49, 51)) if drums else rng.randint(36, 96)
            notes.append({"id": "n%d" % len(notes), "start": at, "length": rng.randint(500, 60000),
                          "pitch": pitch, "velocity": rng.randint(30, 127)})
        at += rng.randint(int(0.02 * RATE), int(0.08 * RATE))
    return notes


def write_song(directory):
    tracks = [{"id": name, "instrument": name,
               "clips": [{"id": "c-" + name, "kind": "midi", "timelineStartSample": 0, "lengthSamples": SONG,
                          "notes": song_notes(k, name == "drumkit")}]}
              for k, name in enumerate(INSTRUMENTS)]
    path = os.path.join(directory, "dense.qnl")
    with open(path, "w") as f:
        json.dump({"schemaVersion": 24, "sampleRate": RATE, "tracks": tracks}, f)
    return path


def cpu_seconds(pid):
    """User and system time of the engine process, all its threads."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(build, song, directory):
    os.environ["QUENLAR_ENGINE"] = os.path.join(build, "engine", "quenlar-engine")
    from quenlar_client import Engine
    out = {}
    with Engine(env={"QUENLAR_TEST_MODE": "1"}) as e:
        e.result("session.load", {"path": song}, timeout=120)
        start = time.perf_counter()
        cpu = cpu_seconds(e.proc.pid)
        e.result("render.offline", {"outPath": os.path.join(directory, "out.wav"), "startSample": 0,
                                    "lengthSamples": SONG}, timeout=600)
        out["render 60 s"] = time.perf_counter() - start
        out["render 60 s, engine CPU"] = cpu_seconds(e.proc.pid) - cpu
        for label, size, samples in (("pump 60 s, blocks of 64", 64, SONG), ("pump 20 s, blocks of 16", 16, 20 * RATE)):
            e.result("transport.locate", {"positionSamples": 0})
            e.result("transport.play")
            start = time.perf_counter()
            cpu = cpu_seconds(e.proc.pid)
            left = samples // size
            while left > 0:
                blocks = min(left, 1 << 16)
                e.result("audio.testPump", {"blocks": blocks, "blockSize": size}, timeout=600)
                left -= blocks
            out[label] = time.perf_counter() - start
            out[label + ", engine CPU"] = cpu_seconds(e.proc.pid) - cpu
            e.result("transport.stop")
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", action="append")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    builds = args.build or [os.path.join(HERE, "..", "..", "build")]
    with tempfile.TemporaryDirectory() as directory:
        song = write_song(directory)
        times = {b: {} for b in builds}
        for _ in range(args.runs):
            for b in builds:
                for label, seconds in measure(b, song, directory).items():
                    times[b].setdefault(label, []).append(seconds)
        for b in builds:
            for label, values in times[b].items():
                print("%-20s %-40s %8.1f ms" % (b, label, statistics.median(values) * 1e3))


if __name__ == "__main__":
    main()
