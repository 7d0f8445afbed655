#!/usr/bin/env python3
"""Stem export of 16 stereo tracks x 30 s (44.1 kHz float files, a fader gain
per track, no inserts) to 24-bit dithered WAV files by the engine
("render.exportStems"), beside sox and ffmpeg writing the same stems: each
stem as the one track scaled by its gain, and (sox -m) as the mix of all
tracks with every other one at volume 0, which is the work a solo render
does. Then a track freeze ("session.freezeTrack" and its undo) beside sox
writing the same float file. One run, medians, ratios.

Usage: bench/offline/stem_export_bench.py [--build build] [--runs 5]
Needs a release build (RelWithDebInfo), sox and ffmpeg (Debian packages)."""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from offline_render_bench import RATE, make_files  # noqa: E402

TRACKS = 16
SECONDS = 30


def gain_of(t):
    return 0.5 + t / (4 * TRACKS)


def write_project(path, files):
    frames = SECONDS * RATE
    tracks = [{"id": "t%d" % t, "name": "Track %d" % t, "gain": gain_of(t), "clips": [
        {"id": "c%d" % t, "kind": "audio", "filePath": f, "timelineStartSample": 0, "sourceOffsetSamples": 0,
         "lengthSamples": frames}]} for t, f in enumerate(files)]
    with open(path, "w") as fp:
        json.dump({"schemaVersion": 24, "sampleRate": RATE, "tracks": tracks}, fp)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"))
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    os.environ["QUENLAR_ENGINE"] = os.path.abspath(os.path.join(args.build, "engine", "quenlar-engine"))
    from quenlar_client import Engine

    work = tempfile.mkdtemp(prefix="qnl-stem-bench-")
    try:
        files = make_files(work, TRACKS, SECONDS)
        project = os.path.join(work, "stems.qnl")
        write_project(project, files)
        out = os.path.join(work, "out")
        os.makedirs(out)
        env = {"QUENLAR_CACHE_DIR": os.path.join(work, "cache"), "QUENLAR_STREAM_THRESHOLD_MB": "1024"}

        def stem_path(t):
            return os.path.join(out, "%02d.wav" % (t + 1))

        def sox_alone():
            for t, f in enumerate(files):
                subprocess.run(["sox", "-v", str(gain_of(t)), f, "-b", "24", stem_path(t)], check=True)

        def sox_mix():
            for t in range(TRACKS):
                cmd = ["sox", "-m"]
                for u, f in enumerate(files):
                    cmd += ["-v", str(gain_of(u) if u == t else 0), f]
                subprocess.run(cmd + ["-b", "24", stem_path(t)], check=True)

        def ffmpeg_alone():
            for t, f in enumerate(files):
                subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", f, "-af", "volume=%g" % gain_of(t),
                                "-c:a", "pcm_s24le", stem_path(t)], check=True)

        engine = {"stems": [], "freeze": []}
        peers = {name: [] for name in ("sox, track alone", "sox -m, others at 0", "ffmpeg, track alone",
                                       "sox, freeze file")}
        frozen = os.path.join(work, "frozen")
        with Engine(env=env) as e:
            e.result("session.load", {"path": project}, timeout=600)
            for _ in range(args.runs):
                # Rounds interleave the engine and its peers, so load from others falls on both.
                start = time.perf_counter()
                e.result("render.exportStems", {"outDir": out, "bitDepth": 24}, timeout=600)
                engine["stems"].append(time.perf_counter() - start)
                for name, fn in (("sox, track alone", sox_alone), ("sox -m, others at 0", sox_mix),
                                 ("ffmpeg, track alone", ffmpeg_alone)):
                    start = time.perf_counter()
                    fn()
                    peers[name].append(time.perf_counter() - start)
                start = time.perf_counter()
                e.result("session.freezeTrack", {"trackId": "t0", "outDir": frozen}, timeout=600)
                engine["freeze"].append(time.perf_counter() - start)
                e.result("edit.undo")
                start = time.perf_counter()
                subprocess.run(["sox", files[0], "-e", "floating-point", "-b", "32",
                                os.path.join(work, "frozen-sox.wav")], check=True)
                peers["sox, freeze file"].append(time.perf_counter() - start)

        med = {k: statistics.median(v) for k, v in list(engine.items()) + list(peers.items())}
        print("\n%d stereo tracks x %d s, 44.1 kHz: %d stems, 24-bit dithered WAV (median of %d runs)"
              % (TRACKS, SECONDS, TRACKS, args.runs))
        print("| writer | seconds | peer time / engine time |")
        print("|---|---|---|")
        print("| engine render.exportStems | %.3f | 1.00 |" % med["stems"])
        for name in ("sox, track alone", "sox -m, others at 0", "ffmpeg, track alone"):
            print("| %s | %.3f | %.2f |" % (name, med[name], med[name] / med["stems"]))
        print("\nFreeze of one %d s track to a float WAV" % SECONDS)
        print("| writer | seconds | peer time / engine time |")
        print("|---|---|---|")
        print("| engine session.freezeTrack | %.3f | 1.00 |" % med["freeze"])
        print("| sox, float copy of the clip | %.3f | %.2f |" % (med["sox, freeze file"],
                                                            med["sox, freeze file"] / med["freeze"]))
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
